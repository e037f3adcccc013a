// sample-audio-host: a small audio service host that loads the plug-in the
// way a real host does and lets a person drive it.
//
// It builds its channels and devices from a description file, opens the
// plug-in with GModule, calls an entry point from the main thread, and then
// runs the main loop there (the plug-in's bus-name watch reports in it)
// while a command thread reads commands from a script or standard input
// and sets properties, each change running the plug-in's handler in the
// thread that made it.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <gmodule.h>

#include "host_objects.h"

namespace {

using PluginInit = gboolean (*)(GObject *host, const char *path, gpointer extra);
using DefaultPluginInit = gboolean (*)(GObject *host, gpointer extra);
using GetOnBus = gboolean (*)();

// Filled by the option parser in main and only read after that, so the command and worker threads
// use it without a lock. A string left null means its option was not given, and the code that
// reads it picks the default.
struct Options {
  char *plugin = nullptr;
  char *conf = nullptr;
  char *script = nullptr;
  // A gboolean and not a bool, because G_OPTION_ARG_NONE writes through a pointer to gboolean,
  // which is an int.
  gboolean quiet = FALSE;
};

Options options;
// Empty until load_description() has built every object. No later code replaces it, so the command
// thread and the workers can search its lists without a lock.
FakeHost host;
// Set in main before the command thread starts, since wait-daemon calls it with no null check.
GetOnBus get_audiod_on_bus;
GMainLoop *loop;
// Atomic because the command thread sets it while the main thread is in its loop. No code sets it
// back to success, so one failure decides the exit status.
std::atomic<int> exit_status{ EXIT_SUCCESS };

// Lines from several threads never mix; those of a worker thread carry its
// number.
std::mutex output_lock;
// Stays 0 in the main and command threads, whose lines then carry no prefix. worker_main() sets it
// before it runs its first command.
thread_local int worker_id;

// Holds the lock from the prefix to the flush. stdout and stderr share that one lock, so a line of
// say() cannot split a line of complain(). The lock is not recursive: code that already holds it
// must print directly, as show_conf() does.
void print_line(FILE *stream, const char *format, va_list args)
{
  std::lock_guard<std::mutex> guard(output_lock);
  if (worker_id != 0)
    fprintf(stream, "[thread %d] ", worker_id);
  vfprintf(stream, format, args);
  fputc('\n', stream);
  fflush(stream);
}

// Declared apart from its definition because GCC takes the format attribute on a declaration but
// not after the declarator of a definition.
void say(const char *format, ...) G_GNUC_PRINTF(1, 2);
void say(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  print_line(stdout, format, args);
  va_end(args);
}

void complain(const char *format, ...) G_GNUC_PRINTF(1, 2);
void complain(const char *format, ...)
{
  // Pushes out earlier standard output first, so that an error follows the lines that led to it
  // when both streams go to the same place.
  fflush(stdout);
  va_list args;
  va_start(args, format);
  print_line(stderr, format, args);
  va_end(args);
}

const char *level_name(GLogLevelFlags level)
{
  // The mask drops the fatal and recursion flags, which GLib may combine with a level. Without it
  // a fatal warning would match no case and be labelled debug.
  switch (level & G_LOG_LEVEL_MASK) {
  case G_LOG_LEVEL_ERROR: return "error";
  case G_LOG_LEVEL_CRITICAL: return "critical";
  case G_LOG_LEVEL_WARNING: return "warning";
  case G_LOG_LEVEL_MESSAGE: return "message";
  case G_LOG_LEVEL_INFO: return "info";
  default: return "debug";
  }
}

// Shows every log message, the plug-in's (which have no domain) marked as
// such, with its level and its text less the final newline.
GLogWriterOutput on_log_message(GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                                gpointer)
{
  // Stays null when the message has no GLIB_DOMAIN field, and that is what marks a message as the
  // plug-in's below.
  const char *domain = nullptr;
  std::string message;
  for (gsize i = 0; i < n_fields; i++) {
    if (g_str_equal(fields[i].key, "GLIB_DOMAIN"))
      domain = static_cast<const char *>(fields[i].value);
    else if (g_str_equal(fields[i].key, "MESSAGE"))
      message = static_cast<const char *>(fields[i].value);
  }
  if (!message.empty() && message.back() == '\n')
    message.pop_back();
  // Quiet mode drops the plug-in's debug messages only; its info messages and those above still
  // show.
  if (options.quiet && domain == nullptr && (level & G_LOG_LEVEL_DEBUG))
    return G_LOG_WRITER_HANDLED;
  // Messages with a domain show from warning upwards. Lower ones are dropped without a trace,
  // because the function reports them as handled and GLib then prints nothing itself.
  if (domain == nullptr)
    say("  plug-in %s: %s", level_name(level), message.c_str());
  else if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
    say("  %s %s: %s", domain, level_name(level), message.c_str());
  return G_LOG_WRITER_HANDLED;
}

// The types a description may give a property, by the names it uses.
const std::map<std::string, GType> &value_types()
{
  // Built on first use. C++ makes that initialisation thread-safe, which counts here because a
  // worker may get here through type_label() while reporting a bad value.
  static const std::map<std::string, GType> types = {
    { "int", G_TYPE_INT }, { "uint", G_TYPE_UINT }, { "int64", G_TYPE_INT64 },
    { "bool", G_TYPE_BOOLEAN }, { "string", G_TYPE_STRING }, { "double", G_TYPE_DOUBLE },
  };
  return types;
}

// The match is exact and case-sensitive, so "Int" or an empty name gives G_TYPE_INVALID, which
// build_object() treats as an error in the description.
GType type_from_name(const std::string &name)
{
  auto found = value_types().find(name);
  return found != value_types().end() ? found->second : G_TYPE_INVALID;
}

// The reverse of type_from_name(), so that an error says "int" as the description does and not
// "gint". A type outside the table falls back to its GLib name.
std::string type_label(GType type)
{
  for (const auto &[name, value_type] : value_types()) {
    if (value_type == type)
      return name;
  }
  return g_type_name(type);
}

// Parses @text as a value of @type into @value; FALSE with @error_text set
// when it does not parse.
bool parse_value(GType type, const char *text, GValue *value, std::string *error_text)
{
  // The caller must pass a zeroed GValue (G_VALUE_INIT). On success it holds the value and the
  // caller clears it; on failure it is unset again before the return.
  g_value_init(value, type);
  g_autoptr(GError) error = nullptr;
  if (type == G_TYPE_STRING) {
    // Two quote characters stand for the empty string, since a command line split at blanks has no
    // other way to give an empty word. Quotes around other text are kept as they are.
    g_value_set_string(value, g_str_equal(text, "\"\"") ? "" : text);
    return true;
  }
  if (type == G_TYPE_BOOLEAN) {
    if (g_str_equal(text, "true") || g_str_equal(text, "false")) {
      g_value_set_boolean(value, g_str_equal(text, "true"));
      return true;
    }
  } else if (type == G_TYPE_INT || type == G_TYPE_INT64) {
    gint64 number;
    // The limits let one signed parser serve both types: 3000000000 is refused for int but
    // accepted for int64.
    const gint64 min = type == G_TYPE_INT ? G_MININT : G_MININT64;
    const gint64 max = type == G_TYPE_INT ? G_MAXINT : G_MAXINT64;
    if (g_ascii_string_to_signed(text, 10, min, max, &number, &error)) {
      if (type == G_TYPE_INT)
        g_value_set_int(value, static_cast<int>(number));
      else
        g_value_set_int64(value, number);
      return true;
    }
  } else if (type == G_TYPE_UINT) {
    guint64 number;
    if (g_ascii_string_to_unsigned(text, 10, 0, G_MAXUINT, &number, &error)) {
      g_value_set_uint(value, static_cast<guint>(number));
      return true;
    }
  } else if (type == G_TYPE_DOUBLE) {
    char *end = nullptr;
    // Cleared first because g_ascii_strtod() reports overflow through errno and leaves an older
    // value alone on success.
    errno = 0;
    double number = g_ascii_strtod(text, &end);
    // The first test refuses empty text, for which end already points at the terminator. The
    // second refuses trailing text, as in "1.5dB", where parsing stops at the "d".
    if (*text != '\0' && *end == '\0' && errno == 0) {
      g_value_set_double(value, number);
      return true;
    }
  }
  g_value_unset(value);
  *error_text = std::string("'") + text + "' is not " +
                (type == G_TYPE_BOOLEAN ? "true or false" : "a valid " + type_label(type));
  return false;
}

// The number of the line of @path that starts @group, or that sets @key in
// it, for error messages; 0 when not found.
unsigned description_line(const char *path, const char *group, const char *key)
{
  // Reads the file again as plain text, because GKeyFile keeps no line numbers. This happens only
  // on the way to an error message, so the cost does not matter.
  g_autofree char *contents = nullptr;
  if (!g_file_get_contents(path, &contents, nullptr, nullptr))
    return 0;
  g_auto(GStrv) lines = g_strsplit(contents, "\n", -1);
  bool in_group = false;
  for (unsigned i = 0; lines[i] != nullptr; i++) {
    g_autofree char *line = g_strstrip(g_strdup(lines[i]));
    if (line[0] == '[') {
      // The length test makes the match exact: for "channel 1" the line must have 9 + 2
      // characters, so "[channel 12]" does not match. Each new header sets the flag again, which
      // ends the search in the previous group.
      in_group = g_str_has_suffix(line, "]") && strlen(line) == strlen(group) + 2 &&
                 strncmp(line + 1, group, strlen(group)) == 0;
      if (in_group && key == nullptr)
        return i + 1;
    } else if (in_group && key != nullptr && g_str_has_prefix(line, key)) {
      // A prefix match is not enough: for the key "volume", the line "volume-max=int:5" leaves
      // "-max", which does not start with "=", so the search goes on.
      const char *rest = line + strlen(key);
      while (*rest == ' ' || *rest == '\t')
        rest++;
      if (*rest == '=')
        return i + 1;
    }
  }
  return 0;
}

std::string description_error(const char *path, const char *group, const char *key,
                              const std::string &what)
{
  const unsigned line = description_line(path, group, key);
  // Gives, for example, "host.ini:7: [channel 3] volume: 'x' is not a valid int". The line number
  // is left out when it is 0, and the key when the whole group is at fault.
  return std::string(path) + (line != 0 ? ":" + std::to_string(line) : "") + ": [" + group +
         "]" + (key != nullptr ? std::string(" ") + key : "") + ": " + what;
}

// Builds one channel or device from its group of the description: a class
// of its own holding the number property ("id" or "index") and the group's
// properties with their types, and an object with the group's values.
GObject *build_object(const char *path, GKeyFile *description, const char *group,
                      const char *kind, int number, std::string *error_text)
{
  g_auto(GStrv) keys = g_key_file_get_keys(description, group, nullptr, nullptr);
  // The number property always comes first, so properties[0] has no entry in values, and
  // properties[i] goes with values[i - 1] from then on.
  std::vector<FakeProperty> properties{ { g_str_equal(kind, "channel") ? "id" : "index",
                                          G_TYPE_INT } };
  std::vector<std::string> values;
  for (char **key = keys; *key != nullptr; key++) {
    g_autofree char *typed_value = g_key_file_get_string(description, group, *key, nullptr);
    // Only the first colon separates: "string:a:b" gives the type string and the value "a:b". A
    // missing colon ends up as an invalid type, so both mistakes share one message.
    const char *colon = typed_value != nullptr ? strchr(typed_value, ':') : nullptr;
    GType type = colon != nullptr ? type_from_name(std::string(typed_value, colon - typed_value))
                                  : G_TYPE_INVALID;
    if (type == G_TYPE_INVALID) {
      *error_text = description_error(
          path, group, *key,
          std::string("'") + (typed_value ? typed_value : "") +
              "' is not TYPE:VALUE with TYPE one of int, uint, int64, bool, string, double");
      return nullptr;
    }
    // Property names outlive the class that is made from them.
    properties.push_back({ g_intern_string(*key), type });
    // Copied, because typed_value is freed at the end of this round while the values are needed
    // once the class exists.
    values.emplace_back(colon + 1);
  }

  // GObject type names are shared by the whole process, so the name carries the kind as well as
  // the number: channel 1 and device 1 become SampleHostchannel1 and SampleHostdevice1.
  g_autofree char *type_name = g_strdup_printf("SampleHost%s%d", kind, number);
  GType type = fake_class(type_name, properties);
  GObject *object = G_OBJECT(g_object_new(type, properties[0].name, number, nullptr));
  for (size_t i = 1; i < properties.size(); i++) {
    g_auto(GValue) value = G_VALUE_INIT;
    std::string parse_error;
    if (!parse_value(properties[i].type, values[i - 1].c_str(), &value, &parse_error)) {
      *error_text = description_error(path, group, properties[i].name, parse_error);
      // From here on a failure has an object to release. The error return in the first loop comes
      // before there is one.
      g_object_unref(object);
      return nullptr;
    }
    g_object_set_property(object, properties[i].name, &value);
  }
  return object;
}

bool load_description(const char *path, std::string *error_text)
{
  g_autoptr(GKeyFile) description = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_file(description, path, G_KEY_FILE_NONE, &error)) {
    *error_text = std::string(path) + ": " + error->message;
    return false;
  }
  std::vector<GObject *> channels, devices;
  // Releases what was built so far when a later group is wrong. It must not run once the lists
  // have been handed to the host.
  auto discard = [&] {
    for (GObject *object : channels)
      g_object_unref(object);
    for (GObject *object : devices)
      g_object_unref(object);
  };
  g_auto(GStrv) groups = g_key_file_get_groups(description, nullptr);
  for (char **group = groups; *group != nullptr; group++) {
    char kind[16];
    int number;
    char rest;
    // The trailing %c catches leftovers: "channel 3" converts two items, "channel 3x" three and
    // "channel" one, and only two is accepted. The width of 15 leaves room for the terminator in
    // kind.
    if (sscanf(*group, "%15s %d%c", kind, &number, &rest) != 2 ||
        (!g_str_equal(kind, "channel") && !g_str_equal(kind, "device"))) {
      *error_text = description_error(path, *group, nullptr,
                                      "not [channel ID] nor [device INDEX]");
      discard();
      return false;
    }
    GObject *object = build_object(path, description, *group, kind, number, error_text);
    if (object == nullptr) {
      discard();
      return false;
    }
    (g_str_equal(kind, "channel") ? channels : devices).push_back(object);
  }
  // Reached only when every group was good, so a faulty description leaves the host empty and not
  // half filled.
  host = FakeHost(channels, devices);
  return true;
}

GObject *find_object(const std::string &kind, const std::string &number, std::string *error_text)
{
  const bool channel = kind == "channel";
  if (!channel && kind != "device") {
    *error_text = "'" + kind + "' is neither channel nor device";
    return nullptr;
  }
  const char *number_property = channel ? "id" : "index";
  for (GObject *object : channel ? host.channels : host.devices) {
    int value;
    g_object_get(object, number_property, &value, nullptr);
    // Compares as text, so the number must be written in plain decimal: "01" does not find channel
    // 1, and a word that is no number is reported as not found.
    if (std::to_string(value) == number)
      return object;
  }
  *error_text = "no " + kind + " with " + number_property + " " + number;
  return nullptr;
}

void show_conf()
{
  const char *path = options.conf != nullptr ? options.conf : "/etc/audio-service/audiod.conf";
  g_autofree char *contents = nullptr;
  g_autoptr(GError) error = nullptr;
  if (!g_file_get_contents(path, &contents, nullptr, &error)) {
    say("  cannot read %s: %s", path, error->message);
    return;
  }
  // Taken once for the whole listing, so that no other thread's line lands inside it. The loop
  // therefore uses printf(), as say() would wait for this same lock forever. The error path above
  // has returned before the lock is taken.
  std::lock_guard<std::mutex> guard(output_lock);
  printf("  %s:\n", path);
  g_auto(GStrv) lines = g_strsplit(contents, "\n", -1);
  for (char **line = lines; *line != nullptr; line++) {
    // Splitting "a\nb\n" yields an empty last piece after the final newline, and that one is
    // skipped. Empty lines within the file still print.
    if (**line != '\0' || line[1] != nullptr)
      printf("  | %s\n", *line);
  }
  fflush(stdout);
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
    // With a limit of 5, "set channel 3 source usb mic" gives the words set, channel, 3, source
    // and "usb mic", which lets a value contain blanks. Blanks at the end of the line are dropped.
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

// Runs one command line. @line_number is 0 in a worker thread, where
// "thread" and "join" are not commands.
bool run_command(const char *line, std::string *error_text, unsigned line_number = 0);

// Worker threads started by "thread K ...": each runs its commands in the
// order given, and reports an error with the command's line number.
struct Command {
  // Real input lines are counted from 1, so 0 is free to serve as the end mark.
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
  // Set by the worker and read after it is joined. It stays set for the worker's lifetime, so one
  // failed command counts even when later ones succeed.
  std::atomic<bool> failed{ false };

  void push(Command command)
  {
    {
      std::lock_guard<std::mutex> guard(lock);
      // Added under the lock, but the notification comes after its release, so the woken worker
      // need not wait for it again.
      queue.push_back(std::move(command));
    }
    wake.notify_one();
  }

  Command pop()
  {
    std::unique_lock<std::mutex> guard(lock);
    // The predicate covers both a spurious wake-up and a command pushed before the worker began to
    // wait.
    wake.wait(guard, [this] { return !queue.empty(); });
    Command command = std::move(queue.front());
    queue.pop_front();
    return command;
  }
};
// Only the command thread touches the map; each worker sees just its own Worker. The unique_ptr
// gives that Worker a fixed address for the thread to hold.
std::map<int, std::unique_ptr<Worker>> workers;

void worker_main(Worker *worker)
{
  worker_id = worker->id;
  for (;;) {
    Command command = worker->pop();
    if (command.line_number == 0)
      return;
    std::string error_text;
    // No line number is passed, so it defaults to 0 and run_command() refuses "thread" and "join"
    // here. A failure is reported and noted, and the worker goes on with its next command.
    if (!run_command(command.text.c_str(), &error_text)) {
      complain("line %u: %s", command.line_number, error_text.c_str());
      worker->failed = true;
    }
  }
}

// Waits for every worker to finish its commands; false if one failed.
bool join_workers()
{
  bool ok = true;
  for (auto &[id, worker] : workers) {
    // The end mark goes behind the commands already queued, so those all run first. The other
    // workers keep running while this one is joined.
    worker->push({ 0, {} });
    worker->thread.join();
    ok = ok && !worker->failed;
  }
  // Safe only after the joins, as destroying a std::thread that is still joinable ends the
  // process. A later "thread K" starts a new worker with a clear failure flag.
  workers.clear();
  return ok;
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
  // The description decided the property's type, so the command gives a bare value, without the
  // "TYPE:" prefix used there.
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
  // Printed before the property is set, so that whatever the plug-in's handler logs comes out
  // below the change that caused it.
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
  // Polls every 10 ms, and must not run in the main thread, where it would hold up the loop that
  // changes the flag. The flag is tested before the deadline, so a daemon already in the wanted
  // state returns at once.
  while (bool(get_audiod_on_bus()) != present) {
    if (g_get_monotonic_time() > deadline) {
      *error_text = "the daemon was not " + words[1] + " within " + std::to_string(seconds) + " s";
      return false;
    }
    g_usleep(10 * 1000);
  }
  say("  daemon %s", words[1].c_str());
  return true;
}

bool run_thread(const char *line, unsigned line_number, std::string *error_text)
{
  // Three words at most: "thread 2 set channel 1 source usb" leaves "set channel 1 source usb" as
  // one command for the worker.
  std::vector<std::string> words = split_words(line, 3);
  guint64 id;
  if (words.size() != 3 || !g_ascii_string_to_unsigned(words[1].c_str(), 10, 1, 64, &id, nullptr)) {
    *error_text = "usage: thread K COMMAND, with K from 1 to 64";
    return false;
  }
  // Index 0 exists because the third word is never empty. Checking here reports the mistake at
  // once, at its own line, and not later from the worker.
  const std::string inner = split_words(words[2].c_str(), 2)[0];
  if (inner == "thread" || inner == "join" || inner == "quit") {
    *error_text = "a thread cannot run '" + inner + "'";
    return false;
  }
  // Adds an empty entry for a number not seen before, which is filled just below. Later commands
  // for the same number join that worker's queue and keep their order.
  std::unique_ptr<Worker> &worker = workers[static_cast<int>(id)];
  if (worker == nullptr) {
    worker = std::make_unique<Worker>();
    // Set before the thread starts, because worker_main() reads it first thing.
    worker->id = static_cast<int>(id);
    worker->thread = std::thread(worker_main, worker.get());
  }
  worker->push({ line_number, words[2] });
  return true;
}

bool run_command(const char *line, std::string *error_text, unsigned line_number)
{
  // Five words suit "set", the longest command. Blank lines and comments count as success, so
  // scripts may contain them.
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
    // Splits the line again with a limit of 2, so that the text keeps its inner spacing, which the
    // split into five words would lose.
    say("%s", words.size() > 1 ? split_words(line, 2)[1].c_str() : "");
    return true;
  }
  if (command == "wait-daemon")
    return run_wait_daemon(words, error_text);
  if (command == "thread" && line_number != 0)
    return run_thread(line, line_number, error_text);
  if (command == "join" && words.size() == 1 && line_number != 0) {
    // Clears the workers whatever the result, so an interactive session can start new ones after a
    // failure.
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

// Ends the main loop from within it: a quit before the loop has started
// running would be lost.
void quit_main_loop()
{
  // The source goes to the default main context, the one the loop is made with, and g_idle_add()
  // may be called from any thread. It waits there until the loop runs, then removes itself.
  g_idle_add(
      [](gpointer) {
        g_main_loop_quit(loop);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// The command thread: runs the script, or standard input, line by line. A
// script stops at its first error; an interactive session goes on.
void command_main()
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(GInputStream) input = nullptr;
  // "-" also counts as a script: it reads standard input but echoes each command and stops at the
  // first error.
  const bool script = options.script != nullptr;
  if (!script || g_str_equal(options.script, "-")) {
    input = G_INPUT_STREAM(g_unix_input_stream_new(0, FALSE));
  } else {
    g_autoptr(GFile) file = g_file_new_for_commandline_arg(options.script);
    input = G_INPUT_STREAM(g_file_read(file, nullptr, &error));
    if (input == nullptr) {
      complain("cannot read the script: %s", error->message);
      exit_status = EXIT_FAILURE;
      // Needed before this early return, or the main thread would stay in its loop. No worker
      // exists yet, so there is nothing to join.
      quit_main_loop();
      return;
    }
  }
  g_autoptr(GDataInputStream) lines = g_data_input_stream_new(input);
  for (unsigned number = 1;; number++) {
    g_autofree char *line = g_data_input_stream_read_line_utf8(lines, nullptr, nullptr, &error);
    if (line == nullptr) {
      // A null line means either the end of the input or a failure, such as text that is not
      // UTF-8; only the error tells them apart.
      if (error != nullptr) {
        complain("line %u: %s", number, error->message);
        exit_status = EXIT_FAILURE;
      }
      break;
    }
    g_strstrip(line);
    // Handled here and not in run_command(), because leaving this loop is what stops the host. The
    // line must be just "quit" once blanks are stripped.
    if (g_str_equal(line, "quit"))
      break;
    if (script && *line != '\0' && *line != '#')
      say("> %s", line);
    std::string error_text;
    if (!run_command(line, &error_text, number)) {
      complain("line %u: %s", number, error_text.c_str());
      if (script) {
        exit_status = EXIT_FAILURE;
        break;
      }
    }
  }
  // Every way out of the loop passes here, so queued commands still finish after "quit" or a
  // script error, and no worker outlives the command thread.
  if (!join_workers())
    exit_status = EXIT_FAILURE;
  quit_main_loop();
}

// T must be a pointer type. A missing symbol gives null, so main can look up all three entry
// points and test them together.
template <typename T> T plugin_symbol(GModule *module, const char *name)
{
  gpointer symbol = nullptr;
  if (!g_module_symbol(module, name, &symbol))
    return nullptr;
  return reinterpret_cast<T>(symbol);
}

} // namespace

int main(int argc, char **argv)
{
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const GOptionEntry entries[] = {
    { "plugin", 'p', 0, G_OPTION_ARG_FILENAME, &options.plugin,
      "The plug-in library to load (default: the one built with this host)", "PATH" },
    { "conf", 'c', 0, G_OPTION_ARG_FILENAME, &options.conf,
      "Start the plug-in with plugin_init and this configuration file "
      "(default: __plugin_init, which uses /etc/audio-service/audiod.conf)", "PATH" },
    { "script", 's', 0, G_OPTION_ARG_FILENAME, &options.script,
      "Run the commands of this file (- for standard input) and stop at the first error", "FILE" },
    { "quiet", 'q', 0, G_OPTION_ARG_NONE, &options.quiet,
      "Hide the plug-in's debug messages", nullptr },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  g_autoptr(GOptionContext) context = g_option_context_new("DESCRIPTION");
  g_option_context_set_summary(context,
      "Builds the channels and devices of DESCRIPTION (a key file; see\n"
      "tools/samples/host.ini), loads the audio daemon plug-in, starts it, and\n"
      "runs commands from standard input or a script. Type 'help' for them.");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  // Parsing removes the options it knows, which leaves the program name and one description. When
  // only the count is wrong, error is null, hence the fallback text below.
  if (!g_option_context_parse(context, &argc, &argv, &error) || argc != 2) {
    fprintf(stderr, "sample-audio-host: %s (see --help)\n",
            error != nullptr ? error->message : "give one DESCRIPTION file");
    return EXIT_FAILURE;
  }

  // Installed before the plug-in is loaded, so that messages from its start-up are shown in the
  // same form.
  g_log_set_writer_func(on_log_message, nullptr, nullptr);

  std::string error_text;
  if (!load_description(argv[1], &error_text)) {
    complain("%s", error_text.c_str());
    return EXIT_FAILURE;
  }
  say("host: %u channel(s) and %u device(s) from %s", unsigned(host.channels.size()),
      unsigned(host.devices.size()), argv[1]);

  const char *plugin_path = options.plugin != nullptr ? options.plugin : DEFAULT_PLUGIN_PATH;
  GModule *module = g_module_open(plugin_path, G_MODULE_BIND_LOCAL);
  if (module == nullptr) {
    fprintf(stderr, "sample-audio-host: %s\n", g_module_error());
    return EXIT_FAILURE;
  }
  auto plugin_init = plugin_symbol<PluginInit>(module, "plugin_init");
  auto default_plugin_init = plugin_symbol<DefaultPluginInit>(module, "__plugin_init");
  get_audiod_on_bus = plugin_symbol<GetOnBus>(module, "dbusclient_get_audiod_on_bus");
  if (plugin_init == nullptr || default_plugin_init == nullptr || get_audiod_on_bus == nullptr) {
    fprintf(stderr, "sample-audio-host: %s lacks the plug-in's entry points\n", plugin_path);
    return EXIT_FAILURE;
  }
  say("host: loaded %s", plugin_path);

  // The watch reports in this thread's main context, which the loop below
  // runs; the path string stays valid for the life of the process.
  gboolean watching;
  if (options.conf != nullptr) {
    say("host: plugin_init(host, \"%s\", NULL)", options.conf);
    watching = plugin_init(host.object, options.conf, nullptr);
  } else {
    say("host: __plugin_init(host, NULL)");
    watching = default_plugin_init(host.object, nullptr);
  }
  say("host: the plug-in returned %s%s", watching ? "TRUE" : "FALSE",
      watching ? " (watching the daemon's bus name)" : " (no watch on the daemon's bus name)");

  // Must exist before the command thread starts, since the idle callback that ends the run uses
  // it. That thread starts after the plug-in's entry point has returned, so no command meets a
  // plug-in still starting up.
  loop = g_main_loop_new(nullptr, FALSE);
  std::thread commands(command_main);
  g_main_loop_run(loop);
  // Joined before the exit status is read, so that a failure in the script or a worker is
  // included.
  commands.join();
  g_main_loop_unref(loop);
  // The plug-in stays loaded: its handlers and watch live as long as the
  // process.
  return exit_status;
}
