// The command language of the sample host.
#include "commands.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "description.h"
#include "output.h"

namespace {

const FakeHost *host;
const char *conf_path;
gboolean (*get_audiod_on_bus)();

GObject *find_object(const std::string &kind, const std::string &number, std::string *error_text)
{
  const bool channel = kind == "channel";
  if (!channel && kind != "device") {
    *error_text = "'" + kind + "' is neither channel nor device";
    return nullptr;
  }
  const char *number_property = channel ? "id" : "index";
  for (GObject *object : channel ? host->channels : host->devices) {
    int value;
    g_object_get(object, number_property, &value, nullptr);
    if (std::to_string(value) == number)
      return object;
  }
  *error_text = "no " + kind + " with " + number_property + " " + number;
  return nullptr;
}

void show_conf()
{
  const char *path = conf_path;
  g_autofree char *contents = nullptr;
  g_autoptr(GError) error = nullptr;
  if (!g_file_get_contents(path, &contents, nullptr, &error)) {
    say("  cannot read %s: %s", path, error->message);
    return;
  }
  std::string text = std::string("  ") + path + ":\n";
  g_auto(GStrv) lines = g_strsplit(contents, "\n", -1);
  for (char **line = lines; *line != nullptr; line++) {
    if (**line != '\0' || line[1] != nullptr)
      text += std::string("  | ") + *line + "\n";
  }
  say_block(text);
}

// Splits a command line into at most @max_words words, the last taking the
// rest of the line.
std::vector<std::string> split_words(const char *line, size_t max_words)
{
  std::vector<std::string> words;
  const char *p = line;
  while (*p != '\0') {
    while (*p == ' ' || *p == '\t')
      p++;
    if (*p == '\0')
      break;
    if (words.size() + 1 == max_words) {
      std::string rest(p);
      while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t'))
        rest.pop_back();
      words.push_back(rest);
      break;
    }
    const char *start = p;
    while (*p != '\0' && *p != ' ' && *p != '\t')
      p++;
    words.emplace_back(start, p - start);
  }
  return words;
}

// Worker threads started by "thread K ...": each runs its commands in the
// order given, and reports an error with the command's line number.
struct Command {
  unsigned line_number;  // 0 ends the worker
  std::string text;
};

// A worker's commands, handed over through standard-library locks, which
// ThreadSanitizer sees (GLib's own it does not).
struct Worker {
  int id = 0;
  std::thread thread;
  std::mutex lock;
  std::condition_variable wake;
  std::deque<Command> queue;
  std::atomic<bool> failed{ false };

  void push(Command command)
  {
    {
      std::lock_guard<std::mutex> guard(lock);
      queue.push_back(std::move(command));
    }
    wake.notify_one();
  }

  Command pop()
  {
    std::unique_lock<std::mutex> guard(lock);
    wake.wait(guard, [this] { return !queue.empty(); });
    Command command = std::move(queue.front());
    queue.pop_front();
    return command;
  }
};
std::map<int, std::unique_ptr<Worker>> workers;

void worker_main(Worker *worker)
{
  output_set_worker(worker->id);
  for (;;) {
    Command command = worker->pop();
    if (command.line_number == 0)
      return;
    std::string error_text;
    if (!run_command(command.text.c_str(), &error_text)) {
      complain("line %u: %s", command.line_number, error_text.c_str());
      worker->failed = true;
    }
  }
}

bool run_set(const std::vector<std::string> &words, std::string *error_text)
{
  if (words.size() != 5) {
    *error_text = "usage: set channel ID|device INDEX PROPERTY VALUE";
    return false;
  }
  GObject *object = find_object(words[1], words[2], error_text);
  if (object == nullptr)
    return false;
  GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), words[3].c_str());
  if (pspec == nullptr) {
    *error_text = words[1] + " " + words[2] + " has no property '" + words[3] + "'";
    return false;
  }
  g_auto(GValue) value = G_VALUE_INIT;
  if (!parse_value(pspec->value_type, words[4].c_str(), &value, error_text)) {
    *error_text = words[3] + ": " + *error_text;
    return false;
  }
  say("%s %s: %s = %s", words[1].c_str(), words[2].c_str(), words[3].c_str(), words[4].c_str());
  g_object_set_property(object, pspec->name, &value);
  return true;
}

bool run_wait_daemon(const std::vector<std::string> &words, std::string *error_text)
{
  if (words.size() < 2 || words.size() > 3 || (words[1] != "present" && words[1] != "absent")) {
    *error_text = "usage: wait-daemon present|absent [SECONDS]";
    return false;
  }
  guint64 seconds = 10;
  if (words.size() == 3 && !g_ascii_string_to_unsigned(words[2].c_str(), 10, 1, 3600, &seconds, nullptr)) {
    *error_text = "'" + words[2] + "' is not a number of seconds from 1 to 3600";
    return false;
  }
  const bool present = words[1] == "present";
  // The flag changes in the main thread, as the main loop runs.
  const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(seconds) * G_USEC_PER_SEC;
  while (bool(get_audiod_on_bus()) != present) {
    if (g_get_monotonic_time() > deadline) {
      *error_text = "the daemon was not " + words[1] + " within " + std::to_string(seconds) + " s";
      return false;
    }
    g_usleep(10 * G_TIME_SPAN_MILLISECOND);
  }
  say("  daemon %s", words[1].c_str());
  return true;
}

bool run_thread(const char *line, unsigned line_number, std::string *error_text)
{
  std::vector<std::string> words = split_words(line, 3);
  guint64 id;
  if (words.size() != 3 || !g_ascii_string_to_unsigned(words[1].c_str(), 10, 1, 64, &id, nullptr)) {
    *error_text = "usage: thread K COMMAND, with K from 1 to 64";
    return false;
  }
  const std::string inner = split_words(words[2].c_str(), 2)[0];
  if (inner == "thread" || inner == "join" || inner == "quit") {
    *error_text = "a thread cannot run '" + inner + "'";
    return false;
  }
  std::unique_ptr<Worker> &worker = workers[static_cast<int>(id)];
  if (worker == nullptr) {
    worker = std::make_unique<Worker>();
    worker->id = static_cast<int>(id);
    worker->thread = std::thread(&worker_main, worker.get());  // by its address, as in main.cpp
  }
  worker->push({ line_number, words[2] });
  return true;
}

}  // namespace

bool join_workers()
{
  bool ok = true;
  for (auto &[id, worker] : workers) {
    worker->push({ 0, {} });
    worker->thread.join();
    ok = ok && !worker->failed;
  }
  workers.clear();
  return ok;
}

bool run_command(const char *line, std::string *error_text, unsigned line_number)
{
  std::vector<std::string> words = split_words(line, 5);
  if (words.empty() || words[0][0] == '#')
    return true;
  const std::string &command = words[0];
  if (command == "set")
    return run_set(words, error_text);
  if (command == "show" && words.size() == 1) {
    show_conf();
    return true;
  }
  if (command == "echo") {
    say("%s", words.size() > 1 ? split_words(line, 2)[1].c_str() : "");
    return true;
  }
  if (command == "wait-daemon")
    return run_wait_daemon(words, error_text);
  if (command == "thread" && line_number != 0)
    return run_thread(line, line_number, error_text);
  if (command == "join" && words.size() == 1 && line_number != 0) {
    if (!join_workers()) {
      *error_text = "a command in a thread failed";
      return false;
    }
    return true;
  }
  if (command == "help" && words.size() == 1) {
    say("commands:\n"
        "  set channel ID PROPERTY VALUE    set a channel's property (\"\" is the empty string)\n"
        "  set device INDEX PROPERTY VALUE  set a device's property\n"
        "  show                             print the configuration file\n"
        "  wait-daemon present|absent [S]   wait until the daemon is so (10 s at most)\n"
        "  thread K COMMAND                 run COMMAND in worker thread K (1 to 64)\n"
        "  join                             wait until every worker thread is done\n"
        "  echo TEXT                        print TEXT\n"
        "  quit                             stop the host");
    return true;
  }
  *error_text = "unknown command '" + std::string(line) + "' (try help)";
  return false;
}

void commands_use(const FakeHost *objects, const char *path, gboolean (*get_on_bus)())
{
  host = objects;
  conf_path = path;
  get_audiod_on_bus = get_on_bus;
}
