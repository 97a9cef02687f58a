-- Tables of the monitoring database that tessard reads and writes.
--
-- The monitoring framework owns the real schema; this is our fixture of it,
-- used by the tests, the demo and the benchmark. Every collection table has a
-- unique key that starts with clusterid, so the upserts of a refresh
-- (INSERT ... ON DUPLICATE KEY UPDATE) update rows in place and the mark and
-- sweep statements of one cluster (WHERE clusterid = n) use the same index.
-- Free-text columns are wide enough for a value cut to 1023 characters.

CREATE TABLE IF NOT EXISTS settings (
  name  VARCHAR(255) NOT NULL,
  value VARCHAR(1024) NOT NULL DEFAULT '',
  PRIMARY KEY (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS vorn_clusters (
  clusterid          INT NOT NULL,
  clustername        VARCHAR(255) NOT NULL DEFAULT '',
  disabled           VARCHAR(8) NOT NULL DEFAULT '',
  collection_timing  INT NOT NULL DEFAULT 60,
  job_major_timing   INT NOT NULL DEFAULT 60,
  job_minor_timing   INT NOT NULL DEFAULT 15,
  max_job_runtime    INT NOT NULL DEFAULT 300,
  max_nonjob_runtime INT NOT NULL DEFAULT 0,
  vek_envdir         VARCHAR(1023) NOT NULL DEFAULT '',
  hib_timeout        VARCHAR(8) NOT NULL DEFAULT '',
  kpd_timeout        VARCHAR(8) NOT NULL DEFAULT '',
  kpd_job_timeout    VARCHAR(8) NOT NULL DEFAULT '',
  kpd_job_retries    VARCHAR(8) NOT NULL DEFAULT '',
  cluster_timezone   VARCHAR(255) NOT NULL DEFAULT '',
  perfmon_run        VARCHAR(2) NOT NULL DEFAULT '',
  perfmon_interval   VARCHAR(9) NOT NULL DEFAULT '',
  PRIMARY KEY (clusterid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS vorn_processes (
  pid       INT NOT NULL,
  taskname  VARCHAR(64) NOT NULL,
  taskid    INT NOT NULL,
  heartbeat DATETIME NOT NULL,
  UNIQUE KEY task (taskname, taskid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS vorn_guarantee_pool (
  clusterid      INT NOT NULL,
  name           VARCHAR(255) NOT NULL,
  poolType       VARCHAR(16) NOT NULL DEFAULT '',
  rsrcName       VARCHAR(255) NOT NULL DEFAULT '',
  res_select     VARCHAR(1024) NOT NULL DEFAULT '',
  slots_per_host INT NOT NULL DEFAULT 0,
  loan_duration  INT NOT NULL DEFAULT 0,
  policies       INT NOT NULL DEFAULT 0,
  retain         INT NOT NULL DEFAULT 0,
  status         VARCHAR(64) NOT NULL DEFAULT '',
  total          INT NOT NULL DEFAULT 0,
  free           INT NOT NULL DEFAULT 0,
  guar_config    INT NOT NULL DEFAULT 0,
  guar_used      INT NOT NULL DEFAULT 0,
  present        TINYINT NOT NULL DEFAULT 0,
  UNIQUE KEY pool (clusterid, name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS vorn_guarantee_pool_hosts (
  clusterid INT NOT NULL,
  name      VARCHAR(255) NOT NULL,
  host      VARCHAR(255) NOT NULL,
  present   TINYINT NOT NULL DEFAULT 0,
  UNIQUE KEY pool_host (clusterid, name, host)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS vorn_guarantee_pool_distribution (
  clusterid        INT NOT NULL,
  name             VARCHAR(255) NOT NULL,
  consumer         VARCHAR(255) NOT NULL,
  alloc            INT NOT NULL DEFAULT 0,
  alloc_type       INT NOT NULL DEFAULT 0,
  guarantee_config INT NOT NULL DEFAULT 0,
  guarantee_used   INT NOT NULL DEFAULT 0,
  total_used       INT NOT NULL DEFAULT 0,
  present          TINYINT NOT NULL DEFAULT 0,
  UNIQUE KEY pool_consumer (clusterid, name, consumer)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS vorn_guarantee_pool_loan_queues (
  clusterid INT NOT NULL,
  name      VARCHAR(255) NOT NULL,
  queue     VARCHAR(255) NOT NULL,
  present   TINYINT NOT NULL DEFAULT 0,
  UNIQUE KEY pool_queue (clusterid, name, queue)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS vorn_service_class (
  clusterid          INT NOT NULL,
  name               VARCHAR(255) NOT NULL,
  description        VARCHAR(1024) NOT NULL DEFAULT '',
  consumer           VARCHAR(1024) NOT NULL DEFAULT '',
  priority           INT NOT NULL DEFAULT 0,
  control_action     VARCHAR(1024) NOT NULL DEFAULT '',
  auto_attach        INT NOT NULL DEFAULT 0,
  orn_res_req        VARCHAR(1024) NOT NULL DEFAULT '',
  max_host_idle_time INT NOT NULL DEFAULT 0,
  throughput         DOUBLE NOT NULL DEFAULT 0,
  present            TINYINT NOT NULL DEFAULT 0,
  UNIQUE KEY class (clusterid, name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS vorn_service_class_goals (
  clusterid   INT NOT NULL,
  name        VARCHAR(255) NOT NULL,
  goal_seq    INT NOT NULL,
  goalType    VARCHAR(16) NOT NULL DEFAULT '',
  goal_window VARCHAR(1024) NOT NULL DEFAULT '',
  status      VARCHAR(32) NOT NULL DEFAULT '',
  min_config  INT NOT NULL DEFAULT 0,
  goal_config INT NOT NULL DEFAULT 0,
  actual      INT NOT NULL DEFAULT 0,
  optimum     INT NOT NULL DEFAULT 0,
  present     TINYINT NOT NULL DEFAULT 0,
  UNIQUE KEY class_goal (clusterid, name, goal_seq)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS vorn_service_class_groups (
  clusterid     INT NOT NULL,
  name          VARCHAR(255) NOT NULL,
  user_or_group VARCHAR(255) NOT NULL,
  present       TINYINT NOT NULL DEFAULT 0,
  UNIQUE KEY class_group (clusterid, name, user_or_group)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS vorn_service_class_access_control (
  clusterid  INT NOT NULL,
  name       VARCHAR(255) NOT NULL,
  acl_type   INT NOT NULL,
  acl_member VARCHAR(255) NOT NULL,
  present    TINYINT NOT NULL DEFAULT 0,
  UNIQUE KEY class_acl (clusterid, name, acl_type, acl_member)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
