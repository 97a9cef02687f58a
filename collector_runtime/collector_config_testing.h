#ifndef VORN_COLLECTOR_CONFIG_TESTING_H
#define VORN_COLLECTOR_CONFIG_TESTING_H

#ifdef __cplusplus
extern "C" {
#endif

/* Makes config_defaults search dir (ending in "/") instead of "/etc/" for
 * vorn.conf; null restores "/etc/". The string must outlive its use. */
void vorn_set_system_conf_dir_for_testing(const char *dir);

#ifdef __cplusplus
}
#endif

#endif
