#ifndef VEK_BASE_PROTOCOL_CONFENV_H
#define VEK_BASE_PROTOCOL_CONFENV_H

/* The configuration environment: locating and reading vek.conf and orn.conf
 * into parameter tables, environment overrides, the root-owned start-up
 * files, the VEK_/ORN_ key reconciliation and the derived values that other
 * parts of the library ask for (temporary directory, HIB port, port policy).
 *
 * All state is process-wide and unlocked: the library is initialised from one
 * thread before any other thread uses it. */

#ifdef __cplusplus
extern "C" {
#endif

/* One entry of a parameter table: a key and its value. A table ends with an
 * entry whose name is null. Callers pass tables whose values are all null;
 * the readers fill them with heap copies that the table owns from then on. */
struct config_param {
  const char *name;
  char *value;
};

/* Initialises the configuration environment once per process (the base
 * parameter table, start-up keys, key reconciliation, defaults, name
 * service) and fills userTable, which may be null. Later calls only fill
 * userTable. confDir, which may be null, is a fallback directory for
 * vek.conf. Returns 0, or -1 with vkerrno set. */
int initenv_(struct config_param *userTable, char *confDir);

/* Public reader: fills table from confDir/vek.conf (and orn.conf when the
 * orchestration layer is enabled) without initialising the library; when
 * that fails, or when overriding is not allowed, the system's vek.conf is
 * read instead. Returns 0, or -1 with vkerrno set. */
int vk_readconfenv(struct config_param *table, char *confDir);

/* The common reader behind initenv_ and vk_readconfenv. table1 and table2
 * may each be null; their values must all be null (else vkerrno 3).
 * confPath is a configuration directory or one of the two start-up file
 * paths. Returns 0, or -1 with vkerrno set. */
int readconfenv_(struct config_param *table1, struct config_param *table2,
                 char *confPath);

/* Reads one file into every table that holds each key, skipping keys that
 * begin with skipPrefix (when given). Bad lines do not stop the read: the
 * good lines all take effect and the first bad line's code is reported at
 * the end (its line number through getConfErrLine_). Returns 0, or -1 with
 * vkerrno set. */
int readfileconfenv(struct config_param *table1, struct config_param *table2,
                    const char *path, const char *skipPrefix);

/* Splits one logical line "KEY=value" or KEY="value with blanks". *key and
 * *value point to static buffers valid until the next call. Returns 0, or -1
 * with vkerrno 25 (line too long) or 68 (bad syntax). */
int parseLine(char *line, char **key, char **value);

/* 1 when key names an entry of table, else 0 (also for null arguments). */
int matchEnv(const char *key, struct config_param *table);

/* Stores a copy of value (an empty text for null) under key in table,
 * replacing an earlier value unless overwrite is 0. Returns 1 on success,
 * also when the key is not in the table; 0 with vkerrno 23 when the copy
 * cannot be allocated. setConfEnv always overwrites. */
int setConfEnv(const char *key, const char *value, struct config_param *table);
int setConfEnvOv(const char *key, const char *value, struct config_param *table,
                 int overwrite);

/* Lets environment variables named like table entries replace their values.
 * Returns 0, or -1 with vkerrno 23. A null table is 0. */
int doEnvParams_(struct config_param *table);

/* The path of vek.conf (or orn.conf), resolved once per process; *path points
 * to the cached text. Returns 0, or -1 with vkerrno 23. */
int getVekConfPath_(const char *confDir, char **path);
int getOrnConfPath_(const char *confDir, char **path);

/* Decides once whether configuration may be overridden (VEK_ENV_OVERRIDE in
 * the system's vek.conf). Returns 1, or -1 when that file cannot be opened
 * (overriding is then allowed). */
int getOverride_(void);
/* The override-allowed state: 1 yes, 0 no; computed first when unknown. */
int getAllowOverride(void);

/* Nonzero when the configuration is to be fetched from the load information
 * daemon. setCallhib(0) lets an embedding program switch that off. */
int getConfFromHib(void);
void setCallhib(int on);

/* Makes two value slots agree: src's value wins when it has one, otherwise
 * src receives a copy of dst's. Returns 0, or -1 with vkerrno 23. */
int replaceVekByOrn(char **dst, char **src);

/* Reconciles the VEK_/ORN_ key pairs of the base parameter table: the VEK_
 * side wins (orchestration layer off) or the ORN_ side wins (on). */
void convertAllToVekParams(void);
void convertToOrnParams(void);

/* The temporary directory, decided once: VEK_TMPDIR, else $TMPDIR, else
 * "/tmp" (the first that names a directory). Static storage. */
char *getTempDir_(void);

/* 1 when the library uses non-privileged ports, 0 for privileged ones;
 * decided once. */
int nonPrivilegedPorts(void);

/* The HIB port in network byte order, 0 when not configured. */
unsigned short getHibPort(void);

/* ORN daemon mode, set only by an embedding ORN daemon. isOrnMode is true
 * only when that mode and the orchestration layer are both on. */
int isOrnMode(void);
void setOrnMode(void);
void unsetOrnMode(void);
/* Whether the orchestration layer is enabled (VEK_ENABLE_ORN not "n"). */
int isOrnEnabled_(void);

int isInitenvMode(void);
void setInitenvMode(int flag);

/* Lets an embedding program keep initenv_ from initialising the host name
 * cache of the name service. */
void setDisableDNSCache(int disable);

/* 1 when key is in the base parameter table (its value, or an empty text,
 * is formatted into buffer of size bytes), else 0. */
int getConfParam(const char *key, char *buffer, int size);
/* Replaces key's value in the base parameter table (null clears it).
 * Returns 0, or -1 for an unknown key (vkerrno 3) or no memory (23). */
int setConfParam(const char *key, const char *value);

/* Fetches vek.conf (or orn.conf) from the load information daemon and
 * fills the tables without overwriting values already present. Returns 0,
 * or -1 with vkerrno set. */
int readhibconfenv(struct config_param *table1, struct config_param *table2);

/* Details of the last configuration file that failed to open, for messages:
 * its path (empty when none) and the errno of the failed open. */
const char *getConfFailPath_(void);
int getConfFailErrno_(void);

/* Line number of the first line of the last file read that failed to
 * parse, 0 when none. */
int getConfErrLine_(void);

/* The unit for limits set from VEK_UNIT_FOR_LIMITS by initenv_:
 * 0 KB (the default), 1 MB, 2 GB, 3 TB, 4 PB, 5 EB, 6 ZB. */
int getUnitForLimits_(void);

/* The HPC extension words of VEK_HPC_EXTENSIONS as last set by
 * setHpcExtensions_ (an empty text when none). */
void setHpcExtensions_(const char *value);
const char *getHpcExtensions_(void);

#ifdef __cplusplus
}
#endif

#endif
