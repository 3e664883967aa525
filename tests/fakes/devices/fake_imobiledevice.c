/*
 * Stand-in for libimobiledevice and libplist, for the tests. One file serves
 * as both libraries (a test installs it under both names). What it does is
 * chosen through environment variables, read at each call:
 *
 *   FAKE_IMD_LOG              file that gets one line per call, in call order
 *   FAKE_IMD_DEVICES          "*" or a comma list of UDIDs that idevice_new knows
 *   FAKE_IMD_NEW              "fail_with_handle": idevice_new fails but hands out a device
 *   FAKE_IMD_START            "ok" (default), "fail", "fail_with_client" for both services
 *   FAKE_IMD_LOOKUP           "ok" (default), "fail", "fail_with_node", "null"
 *   FAKE_IMD_RESULT_FILE      bytes of the lookup result node (default: an empty dictionary)
 *   FAKE_IMD_RESULT_DIR       folder of per-phone lookup results, <udid>.xml (beside FAKE_IMD_RESULT_FILE)
 *   FAKE_IMD_OPTIONS_OUT      file that receives the text given to plist_from_xml
 *   FAKE_IMD_TO_XML           "null": plist_to_xml hands out no text
 *   FAKE_IMD_ICONS_DIR        <bundle id>.png is that icon; <bundle id>.err fails with a buffer
 *   FAKE_IMD_SUBSCRIBE        "ok" (default) or "refuse"
 *   FAKE_IMD_SUBSCRIBE_DELAY_MS  the subscription answers this late
 *   FAKE_IMD_SUBSCRIBE_GATE   the subscription answers only once this file exists
 *   FAKE_IMD_EVENTS           comma list of event types fired from the notification thread
 *   FAKE_IMD_UNSUBSCRIBE_DELAY_MS  unsubscribing takes this long
 *
 * The older names (libimobiledevice 1.3.0) keep one subscription per process
 * and subscribing again replaces it, as Debian's libusbmuxd does; the newer
 * names refuse a second one. fake_imd_fire(type) sends one notification to
 * whoever is subscribed, from the caller's thread.
 *
 * Property-list nodes are opaque boxes of bytes: plist_to_xml gives back
 * exactly the bytes a node was made from, so a test decides what the child
 * prints. Built with -Bsymbolic and hidden internals: the program that loads
 * it links the real libplist, and calls inside this file must never land there.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static void log_call(const char* fmt, ...) {
  const char* path = getenv("FAKE_IMD_LOG");
  if (!path || !*path) return;
  char line[4096];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (n > (int)sizeof line - 2) n = (int)sizeof line - 2;
  line[n++] = '\n';
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t w = write(fd, line, (size_t)n);
  (void)w;
  close(fd);
}

static const char* env_or(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return v && *v ? v : fallback;
}

static int env_is(const char* name, const char* value) { return strcmp(env_or(name, ""), value) == 0; }

/* Reads a whole file; NULL when it cannot be read. */
static char* read_all(const char* path, uint64_t* size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NULL;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return NULL;
  }
  char* buf = malloc((size_t)st.st_size + 1);
  uint64_t got = 0;
  while (buf && got < (uint64_t)st.st_size) {
    ssize_t n = read(fd, buf + got, (size_t)st.st_size - got);
    if (n <= 0) break;
    got += (uint64_t)n;
  }
  close(fd);
  *size = got;
  return buf;
}

__attribute__((constructor)) static void on_load(void) {
  Dl_info info;
  if (dladdr((void*)&on_load, &info) && info.dli_fname) log_call("load %s", info.dli_fname);
}

__attribute__((destructor)) static void on_unload(void) { log_call("unload"); }

/* ---- libplist ---------------------------------------------------------- */

struct node {
  char* bytes;
  uint32_t len;
};

static struct node* node_new(const char* bytes, uint64_t len) {
  struct node* n = calloc(1, sizeof *n);
  n->bytes = malloc(len + 1);
  memcpy(n->bytes, bytes, len);
  n->len = (uint32_t)len;
  return n;
}

static void node_free(struct node* n) {
  if (!n) return;
  free(n->bytes);
  free(n);
}

EXPORT void plist_from_xml(const char* xml, uint32_t length, void** plist) {
  log_call("plist_from_xml");
  const char* out = getenv("FAKE_IMD_OPTIONS_OUT");
  if (out && *out) {
    FILE* f = fopen(out, "wb");
    if (f) {
      fwrite(xml, 1, length, f);
      fclose(f);
    }
  }
  *plist = node_new(xml, length);
}

EXPORT void plist_to_xml(void* plist, char** xml, uint32_t* length) {
  log_call("plist_to_xml");
  if (env_is("FAKE_IMD_TO_XML", "null") || !plist) return;
  struct node* n = plist;
  *xml = malloc((size_t)n->len + 1);
  memcpy(*xml, n->bytes, n->len);
  (*xml)[n->len] = '\0';
  *length = n->len;
}

EXPORT void plist_free(void* plist) {
  log_call("plist_free");
  node_free(plist);
}

#ifdef FAKE_LEGACY
/* libplist 2.2 */
EXPORT void plist_to_xml_free(char* xml) {
  log_call("plist_to_xml_free");
  free(xml);
}
#else
EXPORT void plist_mem_free(void* ptr) {
  log_call("plist_mem_free");
  free(ptr);
}
#endif

/* ---- devices ----------------------------------------------------------- */

struct device {
  char udid[64];
};

#ifndef FAKE_NO_IDEVICE_NEW
static int known_udid(const char* udid) {
  const char* list = env_or("FAKE_IMD_DEVICES", "");
  if (strcmp(list, "*") == 0) return 1;
  size_t len = strlen(udid);
  for (const char* p = list; *p;) {
    const char* end = strchr(p, ',');
    size_t n = end ? (size_t)(end - p) : strlen(p);
    if (n == len && strncmp(p, udid, n) == 0) return 1;
    if (!end) break;
    p = end + 1;
  }
  return 0;
}

EXPORT int idevice_new(void** device, const char* udid) {
  log_call("idevice_new %s", udid);
  if (env_is("FAKE_IMD_NEW", "fail_with_handle")) {
    *device = calloc(1, sizeof(struct device));
    return -3;
  }
  if (!known_udid(udid)) return -3; /* no such device */
  struct device* d = calloc(1, sizeof *d);
  snprintf(d->udid, sizeof d->udid, "%s", udid);
  *device = d;
  return 0;
}
#endif

EXPORT int idevice_free(void* device) {
  log_call("idevice_free");
  free(device);
  return 0;
}

/* ---- services ---------------------------------------------------------- */

struct client {
  int service;
  char udid[64]; /* the phone the service was started on */
};

static int start_service(const char* name, void* device, void** client, const char* label) {
  log_call("%s %s", name, label ? label : "(null)");
  if (!device) return -1;
  if (env_is("FAKE_IMD_START", "fail")) return -5;
  struct client* c = calloc(1, sizeof(struct client));
  snprintf(c->udid, sizeof c->udid, "%s", ((struct device*)device)->udid);
  *client = c;
  if (env_is("FAKE_IMD_START", "fail_with_client")) return -5;
  return 0;
}

EXPORT int instproxy_client_start_service(void* device, void** client, const char* label) {
  return start_service("instproxy_client_start_service", device, client, label);
}

EXPORT int instproxy_client_free(void* client) {
  log_call("instproxy_client_free");
  free(client);
  return 0;
}

EXPORT int sbservices_client_start_service(void* device, void** client, const char* label) {
  return start_service("sbservices_client_start_service", device, client, label);
}

EXPORT int sbservices_client_free(void* client) {
  log_call("sbservices_client_free");
  free(client);
  return 0;
}

static const char kEmptyDict[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<dict/>\n</plist>\n";

/* The lookup's answer: the phone's own file <FAKE_IMD_RESULT_DIR>/<udid>.xml
   when there is one, else FAKE_IMD_RESULT_FILE, else an empty dictionary. */
static struct node* result_node(const char* udid) {
  char own[4096];
  const char* dir = getenv("FAKE_IMD_RESULT_DIR");
  const char* path = getenv("FAKE_IMD_RESULT_FILE");
  if (dir && *dir) {
    snprintf(own, sizeof own, "%s/%s.xml", dir, udid);
    if (access(own, F_OK) == 0) path = own;
  }
  if (path && *path) {
    uint64_t size = 0;
    char* bytes = read_all(path, &size);
    if (bytes) {
      struct node* n = node_new(bytes, size);
      free(bytes);
      return n;
    }
  }
  return node_new(kEmptyDict, sizeof kEmptyDict - 1);
}

EXPORT int instproxy_lookup(void* client, void* appids, void* options, void** result) {
  log_call("instproxy_lookup appids=%s options=%s", appids ? "set" : "null", options ? "set" : "null");
  if (!client) return -1;
  if (env_is("FAKE_IMD_LOOKUP", "fail")) return -1;
  if (env_is("FAKE_IMD_LOOKUP", "null")) return 0;
  *result = result_node(((struct client*)client)->udid);
  if (env_is("FAKE_IMD_LOOKUP", "fail_with_node")) return -1;
  return 0;
}

EXPORT int sbservices_get_icon_pngdata(void* client, const char* bundle_id, char** pngdata, uint64_t* size) {
  log_call("sbservices_get_icon_pngdata %s", bundle_id);
  if (!client) return -1;
  const char* dir = env_or("FAKE_IMD_ICONS_DIR", "");
  char path[4096];
  snprintf(path, sizeof path, "%s/%s.err", dir, bundle_id);
  if (access(path, F_OK) == 0) {
    /* A failure that still hands out a buffer, which the caller must free. */
    *pngdata = malloc(4);
    memcpy(*pngdata, "oops", 4);
    *size = 4;
    return -1;
  }
  snprintf(path, sizeof path, "%s/%s.png", dir, bundle_id);
  uint64_t n = 0;
  char* bytes = read_all(path, &n);
  if (!bytes) return -1;
  *pngdata = bytes;
  *size = n;
  return 0;
}

/* ---- connection events ------------------------------------------------- */

struct event {
  int type;
  const char* udid;
  int conn_type;
};
typedef void (*event_cb)(const struct event* event, void* user_data);

static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cv = PTHREAD_COND_INITIALIZER;
static pthread_t g_notifier;
static int g_subscribed;
static int g_stop;
static event_cb g_cb;
static void* g_user_data;
static char g_events[256];

/* Like the real library, notifications come from a thread of its own, which
 * unsubscribing stops and joins. */
static void* notifier_main(void* arg) {
  (void)arg;
  char list[256];
  snprintf(list, sizeof list, "%s", g_events);
  for (char* p = list; *p;) {
    char* end = strchr(p, ',');
    if (end) *end = '\0';
    struct event e = {atoi(p), "00008030-001A2B3C4D5E6F70", 1};
    log_call("fire %d", e.type);
    g_cb(&e, g_user_data);
    if (!end) break;
    p = end + 1;
  }
  pthread_mutex_lock(&g_mu);
  while (!g_stop) pthread_cond_wait(&g_cv, &g_mu);
  pthread_mutex_unlock(&g_mu);
  return NULL;
}

static void sleep_ms(const char* variable) {
  long delay = atol(env_or(variable, "0"));
  if (delay <= 0) return;
  struct timespec ts = {delay / 1000, (delay % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

/* Waits (ten minutes at most) until the file FAKE_IMD_SUBSCRIBE_GATE names is there. */
static void wait_for_gate(void) {
  char path[4096];
  snprintf(path, sizeof path, "%s", env_or("FAKE_IMD_SUBSCRIBE_GATE", ""));
  if (!*path) return;
  for (int i = 0; i < 60000 && access(path, F_OK) != 0; ++i) {
    struct timespec ts = {0, 10000000L};
    nanosleep(&ts, NULL);
  }
}

static void stop_notifier(void) {
  pthread_mutex_lock(&g_mu);
  g_stop = 1;
  pthread_cond_broadcast(&g_cv);
  pthread_mutex_unlock(&g_mu);
  pthread_join(g_notifier, NULL);
  g_subscribed = 0;
}

static int do_subscribe(event_cb cb, void* user_data, int replace) {
  log_call("subscribe");
  sleep_ms("FAKE_IMD_SUBSCRIBE_DELAY_MS");
  wait_for_gate();
  if (env_is("FAKE_IMD_SUBSCRIBE", "refuse")) {
    log_call("subscribe refused");
    return -1;
  }
  if (g_subscribed && !replace) return -2;
  if (g_subscribed) {
    stop_notifier();
    log_call("replaced");
  }
  g_cb = cb;
  g_user_data = user_data;
  g_stop = 0;
  snprintf(g_events, sizeof g_events, "%s", env_or("FAKE_IMD_EVENTS", ""));
  if (pthread_create(&g_notifier, NULL, notifier_main, NULL) != 0) return -1;
  g_subscribed = 1;
  log_call("subscribed");
  return 0;
}

static int do_unsubscribe(void) {
  log_call("unsubscribe");
  if (!g_subscribed) return -1;
  sleep_ms("FAKE_IMD_UNSUBSCRIBE_DELAY_MS");
  stop_notifier();
  log_call("unsubscribed");
  return 0;
}

EXPORT int fake_imd_fire(int type) {
  if (!g_subscribed) return -1;
  struct event e = {type, "00008030-001A2B3C4D5E6F70", 1};
  g_cb(&e, g_user_data);
  return 0;
}

#ifdef FAKE_LEGACY
/* libimobiledevice 1.3.0 */
EXPORT int idevice_event_subscribe(event_cb callback, void* user_data) { return do_subscribe(callback, user_data, 1); }
EXPORT int idevice_event_unsubscribe(void) { return do_unsubscribe(); }
#else
static int g_context_marker;
EXPORT int idevice_events_subscribe(void** context, event_cb callback, void* user_data) {
  int r = do_subscribe(callback, user_data, 0);
  if (r == 0) *context = &g_context_marker;
  return r;
}
EXPORT int idevice_events_unsubscribe(void* context) {
  if (context != &g_context_marker) log_call("unsubscribe with a wrong context");
  return do_unsubscribe();
}
#endif
