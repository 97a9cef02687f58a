#ifndef VEK_BASE_RUNTIME_VKERRNO_H
#define VEK_BASE_RUNTIME_VKERRNO_H

#ifdef __cplusplus
extern "C" {
#endif

/* The base library's process-wide error number: 0 for no error, otherwise
 * the code of the last failure of a vk_* function. Lives in the lowest layer
 * because the containers and the logging set it too. Texts: vk_sysmsg(). */
extern int vkerrno;

/* Names of the codes that library code sets. The numbers are fixed: they are
 * part of the library's contract and index the message table. */
enum {
  VKE_NO_ERR = 0,
  VKE_BAD_XDR = 1,
  VKE_MSG_SYS = 2,
  VKE_BAD_ARGS = 3,
  VKE_MASTR_UNKNW = 4,
  VKE_HIB_DOWN = 5,
  VKE_PROTOC_HIB = 6,
  VKE_SOCK_SYS = 7,
  VKE_ACCEPT_SYS = 8,
  VKE_NO_HOST = 11,
  VKE_TIME_OUT = 12,
  VKE_BAD_HOST = 16,
  VKE_SIG_SYS = 20,
  VKE_MALLOC = 23,
  VKE_NO_FILE = 24,
  VKE_NO_ENV = 25,
  VKE_HIB_NOT_SERVICE = 26,
  VKE_BAD_USER = 29,
  VKE_BAD_OPCODE = 32,
  VKE_LOSTCON = 42,
  VKE_PERM = 44,
  VKE_BAD_HOSTNAME = 46,
  VKE_BAD_CLUSTER = 51,
  VKE_WAIT_SYS = 48,
  VKE_EXECV_SYS = 53,
  VKE_RLIMIT_SYS = 63,
  VKE_CONF_SYNTAX = 68,
  VKE_FILE_SYS = 69,
  VKE_CONN_SYS = 70,
  VKE_SELECT_SYS = 71,
  VKE_EOF = 72,
  VKE_PIPE = 76,
  VKE_QLAUNCH_ACCESS = 77,
  VKE_NO_CHAN = 81,
  VKE_BAD_CHAN = 82,
  VKE_INTERNAL = 83,
  VKE_PROTOCOL = 84,
  VKE_MISC_SYS = 86,
  VKE_NO_SUDOERS = 93,
  VKE_SUDOERS_PERM = 94,
  VKE_NO_MEM = 98,
  VKE_REGISTRY_SYS = 99,
  VKE_CONF_NOT_READY = 101,
  VKE_MASTER_HIB_DOWN = 102,
  VKE_CONF_FROM_HIB = 109,
  VKE_NO_ORN_FILE = 113,
  VKE_BAD_ORN_ENV = 114,
  VKE_ORN_CONF_SYNTAX = 115,
  VKE_ORN_CONF_FROM_HIB = 116,
  VKE_BAD_INT_AFTER_BRACKET = 139,
  VKE_BAD_END_INDEX = 140,
  VKE_BAD_COMMA = 141,
  VKE_BAD_CONDENSED_NAME = 142,
  VKE_START_GT_END = 143,
  VKE_INDEX_TOO_LONG = 144,
  VKE_END_SHORTER = 145,
  VKE_END_MORE_ZEROS = 146,
  VKE_BAD_INDEX = 147,
  VKE_TOO_MANY_HOSTS = 148
};

#ifdef __cplusplus
}
#endif

#endif
