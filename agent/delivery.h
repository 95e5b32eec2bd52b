// Processing of a picked-up job: helper programs, then delivery to the client.
#pragma once

#include <windows.h>

#include <string>

namespace tlvr {

// Runs the job from the delivery settings to the closing steps.
void DeliverJob(const std::u16string& jobFile);

// A bound in milliseconds, unless the environment variable `name` gives
// another: test runs shorten bounds through the environment of the agent
// they start.
[[nodiscard]] DWORD BoundFromEnvironment(const wchar_t* name, DWORD bound);

}  // namespace tlvr
