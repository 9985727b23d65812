// The calendar section of a Region (GameTime, TimeOfDay, Season), decoded and encoded from their
// layout tables (file_type/game_time.hpp) by the shared record codec.
#include "brenvold_dat/file_type/game_time.hpp"

#include "record_codec.hpp"

namespace brenvold_dat {

BRENVOLD_RECORD_CODEC(TimeOfDay)
BRENVOLD_RECORD_CODEC(Season)
BRENVOLD_RECORD_CODEC(GameTime)

}  // namespace brenvold_dat
