// Finding and driving the fault shim from a test.
#include "fault_shim.h"

#include <dlfcn.h>

namespace {

using Control = void (*)(int call, int error, const char *prefix, bool whole_path);

Control control()
{
  return reinterpret_cast<Control>(dlsym(RTLD_DEFAULT, "fault_shim_control"));
}

} // namespace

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
