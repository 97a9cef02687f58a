-- The privileges tessard's database user needs, and no more: read the
-- settings and the cluster rows, register its runs, rewrite the eight
-- collection tables and record its run time in the settings table.
--
-- Load it as a database administrator with the collector's database as the
-- default one, after creating the user (name and host as in vorn.conf):
--
--   CREATE USER 'tessard'@'localhost' IDENTIFIED BY '<password>';
--   mariadb kolva < grants.sql
--
-- Edit 'tessard'@'localhost' below when the user is named differently.

GRANT SELECT ON vorn_clusters TO 'tessard'@'localhost';
-- REPLACE INTO settings needs INSERT and DELETE.
GRANT SELECT, INSERT, DELETE ON settings TO 'tessard'@'localhost';
GRANT SELECT, INSERT, UPDATE, DELETE ON vorn_processes TO 'tessard'@'localhost';
GRANT SELECT, INSERT, UPDATE, DELETE ON vorn_guarantee_pool TO 'tessard'@'localhost';
GRANT SELECT, INSERT, UPDATE, DELETE ON vorn_guarantee_pool_hosts TO 'tessard'@'localhost';
GRANT SELECT, INSERT, UPDATE, DELETE ON vorn_guarantee_pool_distribution TO 'tessard'@'localhost';
GRANT SELECT, INSERT, UPDATE, DELETE ON vorn_guarantee_pool_loan_queues TO 'tessard'@'localhost';
GRANT SELECT, INSERT, UPDATE, DELETE ON vorn_service_class TO 'tessard'@'localhost';
GRANT SELECT, INSERT, UPDATE, DELETE ON vorn_service_class_goals TO 'tessard'@'localhost';
GRANT SELECT, INSERT, UPDATE, DELETE ON vorn_service_class_groups TO 'tessard'@'localhost';
GRANT SELECT, INSERT, UPDATE, DELETE ON vorn_service_class_access_control TO 'tessard'@'localhost';
