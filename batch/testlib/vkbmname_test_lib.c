/* A master-name plug-in for the tests: names the test cluster's master. */
char *vkb_get_master_name(void);

char *vkb_get_master_name(void) {
  static char name[] = "kpdmaster";
  return name;
}
