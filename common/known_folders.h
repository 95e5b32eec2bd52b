// The shell's folders (the user's local application data, the machine's
// program data) and the folders this system keeps there.
#pragma once

#include <string>

namespace tlvr {

// The path of a shell folder (a CSIDL_* number), made where missing; empty
// when the system cannot say. The shell's library is loaded for the call
// only: linked in, it would cost every agent its start and half a megabyte
// for as long as it runs.
[[nodiscard]] std::u16string KnownFolder(int csidl);

// %ProgramData%\TALVERIN\Claims: the claims of jobs that agents of several
// users may take. The installer makes it with ClaimsFolderSecurity().
[[nodiscard]] std::u16string ClaimsFolderPath();
// Every user may list the folder and add claims, read each claim and set an
// ended one aside; only the claim's maker may write it.
[[nodiscard]] std::u16string ClaimsFolderSecurity();

}  // namespace tlvr
