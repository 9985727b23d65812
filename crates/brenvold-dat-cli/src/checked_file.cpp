// Reading a file through the library's per-file check.
#include "checked_file.hpp"

#include "common.hpp"

namespace brenvold_dat::cli {

bool is_chain_fault(FileFaultKind kind) {
    return kind == FileFaultKind::ChainPastEnd || kind == FileFaultKind::LoopingChain ||
           kind == FileFaultKind::ReadError;
}

CheckedFile read_checked(const DatDatabase& db, const DatFileEntry& entry, bool raw) {
    CheckedFile out;
    if (!raw) {
        out.fault = check_file(db, entry, &out.bytes);
        // A chain that cannot be read leaves nothing; every other fault leaves get_file's bytes.
        out.readable = !out.fault || !out.bytes.empty() || !is_chain_fault(out.fault->kind);
        return out;
    }
    out.fault = check_file(db, entry);
    if (out.fault && !is_chain_fault(out.fault->kind)) out.fault.reset();
    auto stored = db.read_file_data(entry.offset, entry.size);
    if (stored) {
        out.bytes = std::move(stored).value();
        out.readable = true;
    } else if (!out.fault) {
        out.fault = FileFault{entry.id, FileFaultKind::ReadError, stored.error().message()};
    }
    return out;
}

std::string fault_message(std::string_view archive, const FileFault& fault) {
    return about(archive, fault.id, std::string(fault_kind_text(fault.kind)) + ": " + fault.detail);
}

}  // namespace brenvold_dat::cli
