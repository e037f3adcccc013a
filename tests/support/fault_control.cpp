// Finding and driving the fault shim from a test.
#include "fault_shim.h"

#include <sstream>

#include <dlfcn.h>

namespace {

using Control = void (*)(int call, int error, const char *prefix, bool whole_path);

Control control()
{
  return reinterpret_cast<Control>(dlsym(RTLD_DEFAULT, "fault_shim_control"));
}

}  // namespace

bool fault_shim_loaded()
{
  return control() != nullptr;
}

void fault_shim_arm(FaultCall call, int error, const char *path_prefix, bool whole_path)
{
  control()(static_cast<int>(call), error, path_prefix, whole_path);
}

void fault_shim_disarm()
{
  control()(0, 0, nullptr, false);
}

void fault_shim_refuse(FaultRefusal what, int error)
{
  using Refuse = void (*)(int what, int error);
  reinterpret_cast<Refuse>(dlsym(RTLD_DEFAULT, "fault_shim_refusal"))(static_cast<int>(what), error);
}

namespace {

using Record = const char *(*)(bool on);

Record recorder()
{
  return reinterpret_cast<Record>(dlsym(RTLD_DEFAULT, "fault_shim_record"));
}

}  // namespace

void fault_shim_start_recording()
{
  recorder()(true);
}

std::vector<std::string> fault_shim_stop_recording()
{
  std::vector<std::string> events;
  std::istringstream lines(recorder()(false));
  for (std::string line; std::getline(lines, line);)
    events.push_back(line);
  return events;
}
