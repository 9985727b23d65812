// Faults of a file as the commands name them.
#include "checked_file.hpp"

#include "common.hpp"

namespace brenvold_dat::cli {

std::string fault_message(std::string_view archive, const FileFault& fault) {
    return about(archive, fault.id, std::string(fault_kind_text(fault.kind)) + ": " + fault.detail);
}

}  // namespace brenvold_dat::cli
