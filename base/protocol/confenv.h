#ifndef VEK_BASE_PROTOCOL_CONFENV_H
#define VEK_BASE_PROTOCOL_CONFENV_H

#ifdef __cplusplus
extern "C" {
#endif

/* One entry of a parameter table: a key and its value (null when the key is
 * not configured). A table ends with an entry whose paramName is null. */
struct config_param {
  char *paramName;
  char *paramValue;
};

/* Fills table from confDir/vek.conf. Returns 0, or -1 with vkerrno set. */
int vk_readconfenv(struct config_param *table, char *confDir);

#ifdef __cplusplus
}
#endif

#endif
