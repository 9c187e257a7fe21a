// Service lifecycle: module state, access token, temp-file sweep, start,
// stop, the signal handler and serve mode.
#include "service/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/common/temp_folder.h"
#include "engine/common/text.h"
#include "engine/tool/tool.h"
#include "service/server_internal.h"

extern char** environ;

std::atomic<int> g_listener{-1};
char g_token[kTokenLength + 1];
int g_port;
std::atomic<int> g_server_running{0};
pthread_mutex_t g_mutex;
char g_temp_dir[kPathSize];
char g_input_path[2][kPathSize];
char g_output_path[2][kPathSize];
std::atomic<int> g_paths_ready{0};
int g_state;
job_report g_report;
job_options g_options;
char g_message[kJobMessageSize];
int64_t g_started;
int64_t g_ended;
int g_running;
char g_result_name[kResultNameSize];
message_name g_message_name;
int g_job;
char g_package[kPackageNameSize];
int g_io_timeout_ms = 30000;
std::atomic<int> g_head_deadline_ms{30000};
// Far below any local upload, far above a trickle.
std::atomic<int> g_upload_min_rate{262144};

namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr char kTempPrefix[] = "nuviq-";
// Connections the kernel holds until the accept thread takes them; the
// thread drains them promptly, so only a burst ever waits here.
constexpr int kBacklog = SOMAXCONN;

// The page that hands the address to the browser in serve mode:
// "nuviq-<pid>-open.<letters>.html" in the temp directory.
constexpr char kLauncherHead[] = "-open.";
constexpr size_t kLauncherLetters = 12;  // as kTempNameTails says
constexpr char kLauncherTail[] = ".html";
constexpr int kLauncherAttempts = 100;  // O_EXCL makes a taken name only a retry

#ifdef __APPLE__
constexpr char kBrowserOpener[] = "open";
#else
constexpr char kBrowserOpener[] = "xdg-open";
#endif

// Published like the job's paths; read by stop and the signal handler.
char g_launcher_path[kPathSize];
std::atomic<int> g_launcher_ready{0};

// Fills buf from the kernel's secure generator, falling back to
// /dev/urandom. The token guards the job API, so a predictable fallback is
// not acceptable: false when neither source gives every byte.
bool secure_random(unsigned char* buf, size_t length) {
  size_t have = 0;
  while (have < length) {
    ssize_t n = getrandom(buf + have, length - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  if (have == length) return true;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (have < length) {
    ssize_t n = read(fd, buf + have, length - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  close(fd);
  return have == length;
}

bool generate_token() { return random_letters(g_token, kTokenLength); }

// What follows "nuviq-<pid>" in the names of this service's temp files;
// '#' stands for one of the random letters or digits. The upload and the
// result, the file a killed job was writing its result to ("<result>.
// XXXXXX.part"), the browser launcher, and the fixed names of earlier
// versions.
constexpr const char* kTempNameTails[] = {
    "-input-######.zip", "-output-######.zip", "-output-######.zip.######.part",
    "-open.############.html", "-input.zip", "-output.zip", "-output.zip.######.part",
};

bool matches_tail(const char* p, const char* tail) {
  for (; *tail; p++, tail++) {
    if (*tail != '#') {
      if (*p != *tail) return false;
    } else if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') ||
                 (*p >= 'A' && *p <= 'Z'))) {
      return false;
    }
  }
  return *p == '\0';
}

// True for exactly the names this service gives its temp files, with the
// pid as %d prints a positive one; *pid receives it.
bool own_temp_name(const char* name, pid_t* pid) {
  if (std::strncmp(name, kTempPrefix, sizeof kTempPrefix - 1) != 0) return false;
  const char* p = name + sizeof kTempPrefix - 1;
  if (*p < '1' || *p > '9') return false;
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    value = value * 10 + (*p - '0');
    if (value > INT_MAX) return false;
  }
  bool known = false;
  for (const char* tail : kTempNameTails) known = known || matches_tail(p, tail);
  if (!known) return false;
  *pid = static_cast<pid_t>(value);
  return true;
}

// Removes temp files whose owning process has ended. Only our own names,
// regular files of this user, go; files of live processes stay, also those
// of other users (EPERM).
void sweep_temp_dir(const char* dir) {
  DIR* d = opendir(dir);
  if (!d) return;
  int dir_fd = dirfd(d);
  while (struct dirent* entry = readdir(d)) {
    pid_t pid;
    if (!own_temp_name(entry->d_name, &pid)) continue;
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st;
    if (fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
    unlinkat(dir_fd, entry->d_name, 0);
  }
  closedir(d);
}

// Async-signal-safe: unlink of published paths only.
void remove_temp_files() {
  if (g_paths_ready.load(std::memory_order_acquire)) {
    unlink(job_input_path());
    unlink(job_output_path());
  }
  if (g_launcher_ready.load(std::memory_order_acquire)) unlink(g_launcher_path);
}

void close_listener() {
  int fd = g_listener.exchange(-1);
  if (fd == -1) return;
  // close alone does not wake a thread blocked in accept on Linux, and the
  // socket would go on accepting; shutdown ends the wait and the port.
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

void fail_start(int fd, char* message, size_t message_size, const char* text) {
  if (fd >= 0) close(fd);
  g_listener.store(-1);
  set_message(message, message_size, "%s", text);
}

// Writes the launcher: a page readable by this user only that sends the
// browser on to address. Every user can read a process's arguments, and the
// token in the address opens the job API, so the opener gets this file's
// path instead. It stays until the service stops, as the browser may read
// it late. False when no launcher could be written.
bool write_launcher(const char* address) {
  const char* dir = g_temp_dir;
  int pid = static_cast<int>(getpid());
  int fd = -1;
  for (int attempt = 0; attempt < kLauncherAttempts && fd < 0; attempt++) {
    char letters[kLauncherLetters + 1];
    if (!random_letters(letters, kLauncherLetters)) return false;
    int n = std::snprintf(g_launcher_path, kPathSize, "%s/%s%d%s%s%s", dir, kTempPrefix, pid,
                          kLauncherHead, letters, kLauncherTail);
    if (n < 0 || static_cast<size_t>(n) >= kPathSize) return false;
    fd = open(g_launcher_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  g_launcher_ready.store(1, std::memory_order_release);
  // The address holds only letters, digits and ":/.?=", so it needs no
  // escaping in either place.
  char page[1024];
  int n = std::snprintf(page, sizeof page,
                        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
                        "<meta http-equiv=\"refresh\" content=\"0;url=%s\"><title>NUVIQ</title>"
                        "</head>\n<body><script>location.replace(\"%s\");</script>"
                        "<p><a href=\"%s\">NUVIQ</a></p></body></html>\n",
                        address, address, address);
  // A new file takes a write this small whole, or fails.
  bool ok = n > 0 && static_cast<size_t>(n) < sizeof page &&
            write(fd, page, static_cast<size_t>(n)) == static_cast<ssize_t>(n);
  close(fd);
  if (!ok) {
    g_launcher_ready.store(0, std::memory_order_release);
    unlink(g_launcher_path);
  }
  return ok;
}

// Shows the page in the user's browser through the launcher; the outcome
// is not awaited. -1 when the opener did not start.
pid_t open_browser(const char* address) {
  if (!write_launcher(address)) return -1;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char program[sizeof kBrowserOpener];
  std::memcpy(program, kBrowserOpener, sizeof program);
  char launcher[kPathSize];
  std::memcpy(launcher, g_launcher_path, sizeof launcher);
  char* argv[] = {program, launcher, nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, program, &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

bool random_letters(char* out, size_t length) {
  unsigned char bytes[kTokenLength];
  if (length > sizeof bytes || !secure_random(bytes, length)) return false;
  for (size_t i = 0; i < length; i++) out[i] = kAlphabet[bytes[i] % 62];
  out[length] = '\0';
  return true;
}

int start_detached(void* (*entry)(void*)) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, entry, nullptr);
  pthread_attr_destroy(&attr);
  return rc;
}

const char* server_temp_dir() { return temp_folder(); }

const char* job_input_path() {
  int ready = g_paths_ready.load(std::memory_order_acquire);
  return ready ? g_input_path[ready - 1] : "";
}

const char* job_output_path() {
  int ready = g_paths_ready.load(std::memory_order_acquire);
  return ready ? g_output_path[ready - 1] : "";
}

bool server_debug() { return std::getenv("NUVIQ_DEBUG") != nullptr; }

int server_start(int port, int* bound_port, char* message, size_t message_size) {
  pthread_mutex_init(&g_mutex, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // A file size limit fails the write that passes it (EFBIG): that upload
  // or job fails with its cause, and the service goes on.
  signal(SIGXFSZ, SIG_IGN);
  if (!generate_token()) {
    set_message(message, message_size, "无法生成访问令牌");
    return -1;
  }
  set_message(g_temp_dir, sizeof g_temp_dir, "%s", server_temp_dir());
  sweep_temp_dir(g_temp_dir);
  atexit(server_stop);

  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = server_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Closing the terminal sends SIGHUP; one started under nohup keeps
  // ignoring it.
  struct sigaction hangup;
  if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN)
    sigaction(SIGHUP, &action, nullptr);

  // Non-blocking, so that accept after poll never waits for a connection
  // that went away in between.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    fail_start(-1, message, message_size, "无法创建监听套接字");
    return -1;
  }
  g_listener.store(fd);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fail_start(fd, message, message_size, "端口被占用或无法绑定");
    return -1;
  }
  if (listen(fd, kBacklog) != 0) {
    fail_start(fd, message, message_size, "无法监听端口");
    return -1;
  }
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) g_port = ntohs(addr.sin_port);
  if (bound_port) *bound_port = g_port;
  if (server_debug()) std::fprintf(stderr, "[server] listening on %d\n", g_port);

  g_server_running.store(1);
  int rc = start_detached(accept_entry);
  if (rc != 0) {
    g_server_running.store(0);
    fail_start(fd, message, message_size, "无法创建服务线程");
    return -1;
  }
  return 0;
}

void server_stop() {
  remove_temp_files();
  tool_signal_cleanup();
  g_server_running.store(0);
  close_listener();
}

const char* server_token() { return g_token; }

const char* server_result_path() { return job_output_path(); }

void server_signal(int) {
  // Only async-signal-safe calls: unlink, close, _exit and lock-free atomics.
  remove_temp_files();
  tool_signal_cleanup();  // a running job's unfinished result
  g_server_running.store(0);
  int fd = g_listener.exchange(-1);
  if (fd != -1) close(fd);
  _exit(0);
}

int server_run(int port) {
  int bound = 0;
  char message[192] = {0};
  if (server_start(port, &bound, message, sizeof message) != 0) {
    std::fprintf(stderr, "启动失败：%s\n", message);
    return -1;
  }
  char address[192];
  set_message(address, sizeof address, "http://127.0.0.1:%d/?t=%s", bound, g_token);
  std::printf("\n本地网页版已启动：%s\n（关掉这个窗口即停止服务）\n", address);
  std::fflush(stdout);
  pid_t opener = open_browser(address);
  for (;;) {
    sleep(1);
    // Reap the opener once it has ended, so it does not linger as a zombie.
    if (opener > 0 && waitpid(opener, nullptr, WNOHANG) != 0) opener = -1;
  }
}
