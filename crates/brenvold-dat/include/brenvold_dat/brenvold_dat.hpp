// The whole public interface of brenvold_dat in one include.
#pragma once

#include "brenvold_dat/check.hpp"
#include "brenvold_dat/cursor.hpp"
#include "brenvold_dat/endian.hpp"
#include "brenvold_dat/error.hpp"
#include "brenvold_dat/entry.hpp"
#include "brenvold_dat/file_type/game_time.hpp"
#include "brenvold_dat/file_type/region.hpp"
#include "brenvold_dat/header.hpp"
#include "brenvold_dat/lib.hpp"
#include "brenvold_dat/record_writer.hpp"
#include "brenvold_dat/records.hpp"
#include "brenvold_dat/result.hpp"
#include "brenvold_dat/survey.hpp"
#include "brenvold_dat/text.hpp"
#include "brenvold_dat/utils.hpp"
#include "brenvold_dat/writer.hpp"
