// The process environment, read the way a library loaded into a privileged process must read it.
//
// Every variable the driver reads goes through here. In a set-user-id, set-group-id or
// capability-raised process the caller's environment is not the process owner's, so none of it
// is taken (secure_getenv); root's own environment still counts.
#pragma once
#include <string>

namespace qx {

// The variable's text, or nothing when it is unset, empty, or the process runs in secure mode.
std::string EnvironmentValue(const char* name);

// The table that reads the environment; tests hand in their own to make the process look
// secure-mode or to give values without touching the real environment.
struct EnvironmentOps {
  // Null when the variable is unset or must not be taken.
  const char* (*get)(const char* name);
};
const EnvironmentOps& SystemEnvironment();
// Null restores the system's table.
void SetEnvironmentForTest(const EnvironmentOps* ops);

}  // namespace qx
