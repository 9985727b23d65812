// A file's content as a command hands it to a user: read and checked by the library's checked
// read (the check behind verify), so that a damaged file is never passed off as the file.
#pragma once

#include <string>
#include <string_view>

#include "brenvold_dat/check.hpp"
#include "brenvold_dat/lib.hpp"

namespace brenvold_dat::cli {

// "<archive>: 0x%08X: <kind>: <detail>", the fault named as verify names it.
std::string fault_message(std::string_view archive, const FileFault& fault);

}  // namespace brenvold_dat::cli
