"""Reading the block-structured DAT archives of a game client.

    import brenvold_dat
    with brenvold_dat.open("portal.dat") as a:
        print(a.header.block_size, len(a))
        for id in a.ids(type=0x13):
            region = a.region(id)
            print(hex(id), region.region_name)

brenvold_dat.open() gives an Archive: its header, its directory (ids, entry, entries as a numpy
structured array), files by id (read, read_stored), the whole archive in one scan (iter_files),
Region records (region, regions, Region.unpack), the vertex-modulation survey (survey) and the
per-file checks of `brenvold-dat verify` (verify).
Errors are DatError, whose message names the archive and the file (NotFoundError, also a KeyError,
for an id that is not there; DamagedFileError for a file that verify() would flag, which read(),
iter_files() and region() refuse to hand out; ReadError for a record that does not decode). Every read, decompression, decode, scan and survey releases the
interpreter's lock, so threads reading one Archive run in parallel.
"""

from typing import Iterator, Tuple

from ._errors import DamagedFileError, DatError, NotFoundError, ReadError
from ._brenvold_dat import (
    REGION_FILE_TYPE,
    AmbientSoundDesc,
    AmbientSTBDesc,
    ArchiveFinding,
    Archive,
    DatFileEntry,
    DatHeader,
    DayGroup,
    FileFault,
    FileIterator,
    GameTime,
    LandDefs,
    LandSurf,
    Region,
    RegionMisc,
    RoadAlphaMap,
    SceneDesc,
    SceneType,
    Season,
    SkyDesc,
    SkyObject,
    SkyObjectReplace,
    SkyTimeOfDay,
    SoundDesc,
    Survey,
    TerrainAlphaMap,
    TerrainDesc,
    TerrainTex,
    TerrainType,
    TexMerge,
    TimeOfDay,
    TMTerrainDesc,
    decompress_lrs,
    file_type_of,
    open,
)

__version__ = "0.1.0"


def _regions(self: Archive) -> Iterator[Tuple[int, Region]]:
    """Iterates (id, Region) over every Region (file type 0x13) that reads and decodes, in
    ascending id. Files that cannot be read or do not decode are skipped, as the survey skips
    them; use region(id) to learn why one fails."""
    for id in self.ids(REGION_FILE_TYPE):
        try:
            yield id, self.region(id)
        except DatError:
            continue


Archive.regions = _regions  # type: ignore[attr-defined]

__all__ = [
    "AmbientSTBDesc",
    "AmbientSoundDesc",
    "ArchiveFinding",
    "Archive",
    "DamagedFileError",
    "DatError",
    "DatFileEntry",
    "DatHeader",
    "DayGroup",
    "FileFault",
    "FileIterator",
    "GameTime",
    "LandDefs",
    "LandSurf",
    "NotFoundError",
    "REGION_FILE_TYPE",
    "ReadError",
    "Region",
    "RegionMisc",
    "RoadAlphaMap",
    "SceneDesc",
    "SceneType",
    "Season",
    "SkyDesc",
    "SkyObject",
    "SkyObjectReplace",
    "SkyTimeOfDay",
    "SoundDesc",
    "Survey",
    "TMTerrainDesc",
    "TerrainAlphaMap",
    "TerrainDesc",
    "TerrainTex",
    "TerrainType",
    "TexMerge",
    "TimeOfDay",
    "decompress_lrs",
    "file_type_of",
    "open",
]

# Shown as brenvold_dat.X in help() and repr(), where users find them.
for _name in __all__:
    _obj = globals()[_name]
    if isinstance(_obj, type):
        _obj.__module__ = __name__
del _name, _obj
