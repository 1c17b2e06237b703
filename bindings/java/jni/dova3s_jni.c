// The natives of dova3s.Dova3sNative: one per C function, registered by
// JNI_OnLoad so that the library exports that one name.
//
// Texts cross as byte arrays of UTF-8, never through JNI's own string calls:
// those speak modified UTF-8, which writes a character outside the Basic
// Multilingual Plane as two 3-byte surrogates, a name no file has.
//
// The C library keeps one last-error slot and one result buffer for the
// whole process. Every call that writes either runs under one lock here, and
// its outcome is handed to Java before the lock is released, so each Java
// thread reads its own. stop() and the state queries take no lock: stop
// waits for the listener thread, and they write neither.
#include <dova3s/dova3s.h>
#include <jni.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static jclass g_class;    // global reference to dova3s.Dova3sNative
static jmethodID g_keep;  // its static void keep(int code, byte[] message)

// Which outcomes of a call reach the calling thread: the C functions that
// record nothing on success leave the slot with another call's outcome.
enum keep_when { KEEP_ALWAYS, KEEP_ON_FAILURE };

// An outcome taken out of the slot under the lock.
struct outcome {
  int kept;
  int code;
  char msg[1024];
};

static void take_outcome(struct outcome* o) {
  o->kept = 1;
  o->code = dova3s_last_code();
  const char* m = dova3s_last_error();
  size_t n = strlen(m);
  if (n >= sizeof o->msg) n = sizeof o->msg - 1;
  memcpy(o->msg, m, n);
  o->msg[n] = 0;
}

static void set_outcome(struct outcome* o, int code, const char* msg) {
  o->kept = 1;
  o->code = code;
  strcpy(o->msg, msg);
}

static jbyteArray bytes_out(JNIEnv* env, const char* s, size_t n) {
  jbyteArray a = (*env)->NewByteArray(env, (jsize)n);
  if (a != NULL && n > 0) (*env)->SetByteArrayRegion(env, a, 0, (jsize)n, (const jbyte*)s);
  return a;
}

// Hands the outcome to Java, after the lock is released.
static void deliver(JNIEnv* env, const struct outcome* o) {
  if (!o->kept || (*env)->ExceptionCheck(env)) return;
  jbyteArray msg = bytes_out(env, o->msg, strlen(o->msg));
  if (msg == NULL) return;
  (*env)->CallStaticVoidMethod(env, g_class, g_keep, (jint)o->code, msg);
  (*env)->DeleteLocalRef(env, msg);
}

// A NUL-terminated copy of a Java byte array, or NULL for a null array.
// A 0 byte inside would cut the text short and name something else, so it
// is refused. Returns 0, or a negative code with the outcome set.
static int text_in(JNIEnv* env, jbyteArray a, char** out, struct outcome* o) {
  *out = NULL;
  if (a == NULL) return 0;
  jsize n = (*env)->GetArrayLength(env, a);
  char* s = malloc((size_t)n + 1);
  if (s == NULL) {
    set_outcome(o, DOVA3S_ERR_NO_MEMORY, "out of memory");
    return DOVA3S_ERR_NO_MEMORY;
  }
  (*env)->GetByteArrayRegion(env, a, 0, n, (jbyte*)s);
  s[n] = 0;
  if (memchr(s, 0, (size_t)n) != NULL) {
    free(s);
    set_outcome(o, DOVA3S_ERR_INVALID, "text holds a 0 byte");
    return DOVA3S_ERR_INVALID;
  }
  *out = s;
  return 0;
}

// A copy of library-owned text taken under the lock; NULL when out of memory.
static char* copy_text(const char* s, size_t* n) {
  *n = strlen(s);
  char* c = malloc(*n + 1);
  if (c != NULL) memcpy(c, s, *n + 1);
  return c;
}

static jbyteArray text_result(JNIEnv* env, char* copy, size_t n, struct outcome* o) {
  jbyteArray r = NULL;
  if (copy != NULL) {
    r = bytes_out(env, copy, n);
    free(copy);
  } else {
    set_outcome(o, DOVA3S_ERR_NO_MEMORY, "out of memory");
  }
  deliver(env, o);
  return r;
}

static jint j_start(JNIEnv* env, jclass cls, jbyteArray ip, jint port, jobjectArray roots) {
  (void)cls;
  struct outcome o = {0};
  char* cip = NULL;
  jsize nroots = roots != NULL ? (*env)->GetArrayLength(env, roots) : 0;
  char** croots = calloc((size_t)nroots + 1, sizeof *croots);
  int r = croots == NULL ? DOVA3S_ERR_NO_MEMORY : text_in(env, ip, &cip, &o);
  if (croots == NULL) set_outcome(&o, r, "out of memory");
  for (jsize i = 0; r == 0 && i < nroots; ++i) {
    jbyteArray e = (jbyteArray)(*env)->GetObjectArrayElement(env, roots, i);
    r = text_in(env, e, &croots[i], &o);
    (*env)->DeleteLocalRef(env, e);
  }
  if (r == 0) {
    pthread_mutex_lock(&g_lock);
    r = dova3s_start(cip, port, roots != NULL ? (const char* const*)croots : NULL, nroots);
    take_outcome(&o);
    pthread_mutex_unlock(&g_lock);
  }
  for (jsize i = 0; croots != NULL && i < nroots; ++i) free(croots[i]);
  free(croots);
  free(cip);
  deliver(env, &o);
  return r;
}

static void j_stop(JNIEnv* env, jclass cls) {
  (void)env, (void)cls;
  dova3s_stop();
}

static jint j_is_running(JNIEnv* env, jclass cls) {
  (void)env, (void)cls;
  return dova3s_is_running();
}

static jint j_port(JNIEnv* env, jclass cls) {
  (void)env, (void)cls;
  return dova3s_port();
}

static jint j_connection_count(JNIEnv* env, jclass cls) {
  (void)env, (void)cls;
  return dova3s_connection_count();
}

static jint j_config(JNIEnv* env, jclass cls, jbyteArray key, jbyteArray value) {
  (void)cls;
  struct outcome o = {0};
  char *k = NULL, *v = NULL;
  int r = text_in(env, key, &k, &o);
  if (r == 0) r = text_in(env, value, &v, &o);
  if (r == 0) {
    pthread_mutex_lock(&g_lock);
    r = dova3s_config(k, v);
    if (r < 0) take_outcome(&o);
    pthread_mutex_unlock(&g_lock);
  }
  free(k);
  free(v);
  deliver(env, &o);
  return r;
}

static jbyteArray j_version(JNIEnv* env, jclass cls) {
  (void)cls;
  const char* v = dova3s_version();
  return bytes_out(env, v, strlen(v));
}

static jbyteArray j_handshake_json(JNIEnv* env, jclass cls) {
  (void)cls;
  struct outcome o = {0};
  size_t n;
  pthread_mutex_lock(&g_lock);
  char* copy = copy_text(dova3s_handshake_json(), &n);
  pthread_mutex_unlock(&g_lock);
  return text_result(env, copy, n, &o);
}

// add_root and remove_root: one path in, an int out, outcome always recorded.
static jint path_call(JNIEnv* env, jbyteArray path, int (*fn)(const char*)) {
  struct outcome o = {0};
  char* p = NULL;
  int r = text_in(env, path, &p, &o);
  if (r == 0) {
    pthread_mutex_lock(&g_lock);
    r = fn(p);
    take_outcome(&o);
    pthread_mutex_unlock(&g_lock);
  }
  free(p);
  deliver(env, &o);
  return r;
}

static jint j_add_root(JNIEnv* env, jclass cls, jbyteArray path) {
  (void)cls;
  return path_call(env, path, dova3s_add_root);
}

static jint j_remove_root(JNIEnv* env, jclass cls, jbyteArray path) {
  (void)cls;
  return path_call(env, path, dova3s_remove_root);
}

static jint j_root_count(JNIEnv* env, jclass cls) {
  (void)env, (void)cls;
  return dova3s_root_count();
}

static jbyteArray j_root_json(JNIEnv* env, jclass cls, jint i) {
  (void)cls;
  struct outcome o = {0};
  size_t n;
  pthread_mutex_lock(&g_lock);
  char* copy = copy_text(dova3s_root_json(i), &n);
  if (copy != NULL && n == 0) take_outcome(&o);
  pthread_mutex_unlock(&g_lock);
  return text_result(env, copy, n, &o);
}

static jint j_resolve(JNIEnv* env, jclass cls, jbyteArray root, jbyteArray path, jbyteArray out) {
  (void)cls;
  struct outcome o = {0};
  char *cr = NULL, *cp = NULL, *buf = NULL;
  jsize outlen = out != NULL ? (*env)->GetArrayLength(env, out) : 0;
  int r = text_in(env, root, &cr, &o);
  if (r == 0) r = text_in(env, path, &cp, &o);
  if (r == 0 && outlen > 0 && (buf = malloc((size_t)outlen)) == NULL) {
    r = DOVA3S_ERR_NO_MEMORY;
    set_outcome(&o, r, "out of memory");
  }
  if (r == 0) {
    pthread_mutex_lock(&g_lock);
    r = dova3s_resolve(cr, cp, buf, outlen);
    take_outcome(&o);
    pthread_mutex_unlock(&g_lock);
    if (buf != NULL) {
      // The text and its terminator, as the C function leaves them.
      size_t n = strnlen(buf, (size_t)outlen - 1) + 1;
      (*env)->SetByteArrayRegion(env, out, 0, (jsize)n, (const jbyte*)buf);
    }
  }
  free(cr);
  free(cp);
  free(buf);
  deliver(env, &o);
  return r;
}

static const char* listing_of(const char* root, const char* sub, int files) {
  return dova3s_listing_json(root, sub, files);
}

static const char* subtitles_of(const char* root, const char* file, int unused) {
  (void)unused;
  return dova3s_subtitles_json(root, file);
}

// listing_json and subtitles_json: two texts in, library-owned text out,
// outcome always recorded.
static jbyteArray texts_call(JNIEnv* env, jbyteArray a, jbyteArray b, int arg,
                             const char* (*fn)(const char*, const char*, int)) {
  struct outcome o = {0};
  char *ca = NULL, *cb = NULL, *copy = NULL;
  size_t n = 0;
  int r = text_in(env, a, &ca, &o);
  if (r == 0) r = text_in(env, b, &cb, &o);
  if (r == 0) {
    pthread_mutex_lock(&g_lock);
    copy = copy_text(fn(ca, cb, arg), &n);
    take_outcome(&o);
    pthread_mutex_unlock(&g_lock);
  }
  free(ca);
  free(cb);
  if (r != 0) {
    deliver(env, &o);
    return NULL;
  }
  return text_result(env, copy, n, &o);
}

static jbyteArray j_listing_json(JNIEnv* env, jclass cls, jbyteArray root, jbyteArray sub,
                                 jint files) {
  (void)cls;
  return texts_call(env, root, sub, files, listing_of);
}

static jbyteArray j_subtitles_json(JNIEnv* env, jclass cls, jbyteArray root, jbyteArray file) {
  (void)cls;
  return texts_call(env, root, file, 0, subtitles_of);
}

static jint j_frame_read_bytes(JNIEnv* env, jclass cls, jbyteArray src, jint count,
                               jbyteArray out) {
  (void)cls;
  struct outcome o = {0};
  jsize srclen = src != NULL ? (*env)->GetArrayLength(env, src) : 0;
  jsize outlen = out != NULL ? (*env)->GetArrayLength(env, out) : 0;
  unsigned char* csrc = malloc(srclen > 0 ? (size_t)srclen : 1);
  unsigned char* cout = outlen > 0 ? malloc((size_t)outlen) : NULL;
  int r;
  if (csrc == NULL || (outlen > 0 && cout == NULL)) {
    r = DOVA3S_ERR_NO_MEMORY;
    set_outcome(&o, r, "out of memory");
  } else {
    if (srclen > 0) (*env)->GetByteArrayRegion(env, src, 0, srclen, (jbyte*)csrc);
    pthread_mutex_lock(&g_lock);
    r = dova3s_frame_read_bytes(src != NULL ? csrc : NULL, srclen, (unsigned int)count, cout,
                                outlen);
    if (r < 0) take_outcome(&o);
    pthread_mutex_unlock(&g_lock);
    if (r > 0) (*env)->SetByteArrayRegion(env, out, 0, r, (const jbyte*)cout);
  }
  free(csrc);
  free(cout);
  deliver(env, &o);
  return r;
}

static jint j_frame_seekread(JNIEnv* env, jclass cls, jint count, jlong position, jbyteArray out) {
  (void)cls;
  struct outcome o = {0};
  unsigned char buf[12];
  jsize outlen = out != NULL ? (*env)->GetArrayLength(env, out) : 0;
  pthread_mutex_lock(&g_lock);
  // At most the 12 bytes it writes: the array's own length stays the limit.
  int r = dova3s_frame_seekread((unsigned int)count, (unsigned long long)position,
                                outlen > 0 ? buf : NULL, outlen < 12 ? outlen : 12);
  if (r < 0) take_outcome(&o);
  pthread_mutex_unlock(&g_lock);
  if (r > 0) (*env)->SetByteArrayRegion(env, out, 0, r, (const jbyte*)buf);
  deliver(env, &o);
  return r;
}

static jbyteArray j_frame_action_name(JNIEnv* env, jclass cls, jint action) {
  (void)cls;
  const char* s = dova3s_frame_action_name(action);
  return bytes_out(env, s, strlen(s));
}

#define NATIVE(name, sig, fn) \
  { (char*)(name), (char*)(sig), (void*)(fn) }

static const JNINativeMethod k_natives[] = {
    NATIVE("start", "([BI[[B)I", j_start),
    NATIVE("stop", "()V", j_stop),
    NATIVE("isRunning", "()I", j_is_running),
    NATIVE("port", "()I", j_port),
    NATIVE("connectionCount", "()I", j_connection_count),
    NATIVE("config", "([B[B)I", j_config),
    NATIVE("version", "()[B", j_version),
    NATIVE("handshakeJson", "()[B", j_handshake_json),
    NATIVE("addRoot", "([B)I", j_add_root),
    NATIVE("removeRoot", "([B)I", j_remove_root),
    NATIVE("rootCount", "()I", j_root_count),
    NATIVE("rootJson", "(I)[B", j_root_json),
    NATIVE("resolve", "([B[B[B)I", j_resolve),
    NATIVE("listingJson", "([B[BI)[B", j_listing_json),
    NATIVE("subtitlesJson", "([B[B)[B", j_subtitles_json),
    NATIVE("frameReadBytes", "([BI[B)I", j_frame_read_bytes),
    NATIVE("frameSeekread", "(IJ[B)I", j_frame_seekread),
    NATIVE("frameActionName", "(I)[B", j_frame_action_name),
};

__attribute__((visibility("default"))) jint JNI_OnLoad(JavaVM* vm, void* reserved) {
  (void)reserved;
  JNIEnv* env;
  if ((*vm)->GetEnv(vm, (void**)&env, JNI_VERSION_1_6) != JNI_OK) return JNI_ERR;
  // Looking up Dova3sNative may run its loader: tell it first that this
  // library is being loaded, or it would load another copy.
  jclass loader = (*env)->FindClass(env, "dova3s/NativeLoader");
  if (loader == NULL) return JNI_ERR;
  jfieldID linked = (*env)->GetStaticFieldID(env, loader, "linked", "Z");
  if (linked == NULL) return JNI_ERR;
  (*env)->SetStaticBooleanField(env, loader, linked, JNI_TRUE);
  jclass cls = (*env)->FindClass(env, "dova3s/Dova3sNative");
  if (cls != NULL) g_keep = (*env)->GetStaticMethodID(env, cls, "keep", "(I[B)V");
  if (cls != NULL && g_keep != NULL &&
      (*env)->RegisterNatives(env, cls, k_natives,
                              (jint)(sizeof k_natives / sizeof k_natives[0])) == 0)
    g_class = (jclass)(*env)->NewGlobalRef(env, cls);
  if (g_class != NULL) return JNI_VERSION_1_6;
  jthrowable why = (*env)->ExceptionOccurred(env);
  if (why != NULL) (*env)->ExceptionClear(env);
  (*env)->SetStaticBooleanField(env, loader, linked, JNI_FALSE);
  if (why != NULL) (*env)->Throw(env, why);
  return JNI_ERR;
}
