// The process environment through secure_getenv.
#include "platform/Environment.h"

#include <stdlib.h>

#include <atomic>

namespace qx {

namespace {

// Looks variables up through a replaceable table whose default is secure_getenv, and hands the
// text out as a copy.
const char* SecureGet(const char* name) { return ::secure_getenv(name); }

constexpr EnvironmentOps kSystemEnvironment = {
    .get = SecureGet,
};

std::atomic<const EnvironmentOps*> g_ops{&kSystemEnvironment};

}  // namespace

const EnvironmentOps& SystemEnvironment() { return kSystemEnvironment; }

// Only the pointer is kept, so the table must outlive its use.
void SetEnvironmentForTest(const EnvironmentOps* ops) { g_ops.store(ops != nullptr ? ops : &kSystemEnvironment); }

std::string EnvironmentValue(const char* name) {
  if (name == nullptr) return {};
  const char* value = g_ops.load()->get(name);
  // Unset and empty variables both come back as an empty string.
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace qx
