# Type stubs of brenvold_dat (the extension's classes are re-exported from the package).
import os
import pathlib
from typing import Any, Dict, Iterator, List, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str
REGION_FILE_TYPE: int

_Buffer = Union[bytes, bytearray, memoryview, npt.NDArray[Any]]
_Path = Union[str, bytes, os.PathLike]

class DatError(Exception):
    message: str
    kind: str
    debug_text: str
    id: Optional[int]
    path: Optional[str]
    def __init__(self, message: str, kind: str, debug_text: str, id: Optional[int] = ...,
                 path: Optional[str] = ...) -> None: ...

class NotFoundError(DatError, KeyError): ...
class ReadError(DatError): ...

class DamagedFileError(DatError):
    detail: str
    def __init__(self, message: str, kind: str, debug_text: str, id: Optional[int] = ...,
                 path: Optional[str] = ..., detail: str = ...) -> None: ...

class DatHeader:
    magic: int
    block_size: int
    file_size: int
    dataset: int
    subset: int
    free_head: int
    free_tail: int
    free_count: int
    root_offset: int
    new_lru: int
    old_lru: int
    use_lru: int
    master_map_id: int
    engine_version: int
    game_version: int
    version_string: bytes
    version_minor: int
    def to_dict(self) -> Dict[str, Union[int, bytes]]: ...

class DatFileEntry:
    bit_flags: int
    id: int
    offset: int
    size: int
    timestamp: int
    version: int
    compressed: bool
    def to_dict(self) -> Dict[str, Union[int, bool]]: ...

class _Record:
    def to_dict(self) -> Dict[str, Any]: ...

class LandDefs(_Record):
    num_block_length: int
    num_block_width: int
    square_length: float
    l_block_length: int
    vertex_per_cell: int
    max_obj_height: float
    sky_height: float
    road_width: float
    land_height_table: List[float]

class TimeOfDay(_Record):
    start: float
    is_night: bool
    name: str

class Season(_Record):
    start: int
    name: str

class GameTime(_Record):
    zero_time_of_year: float
    zero_year: int
    day_length: float
    days_per_year: int
    year_spec: str
    times_of_day: List[TimeOfDay]
    days_of_week: List[str]
    seasons: List[Season]

class SkyObject(_Record):
    begin_time: float
    end_time: float
    begin_angle: float
    end_angle: float
    tex_velocity_x: float
    tex_velocity_y: float
    default_gfx_object_id: int
    default_pes_object_id: int
    properties: int

class SkyObjectReplace(_Record):
    object_index: int
    gfx_obj_id: int
    rotate: float
    transparent: float
    luminosity: float
    max_bright: float

class SkyTimeOfDay(_Record):
    begin: float
    dir_bright: float
    dir_heading: float
    dir_pitch: float
    dir_color: int
    amb_bright: float
    amb_color: int
    min_world_fog: float
    max_world_fog: float
    world_fog_color: int
    world_fog: int
    sky_obj_replace: List[SkyObjectReplace]

class DayGroup(_Record):
    chance_of_occur: float
    day_name: str
    sky_objects: List[SkyObject]
    sky_time: List[SkyTimeOfDay]

class SkyDesc(_Record):
    tick_size: float
    light_tick_size: float
    day_groups: List[DayGroup]

class AmbientSoundDesc(_Record):
    s_type: int
    volume: float
    base_chance: float
    min_rate: float
    max_rate: float

class AmbientSTBDesc(_Record):
    stb_id: int
    ambient_sounds: List[AmbientSoundDesc]

class SoundDesc(_Record):
    stb_descs: List[AmbientSTBDesc]

class SceneType(_Record):
    stb_index: int
    scenes: List[int]

class SceneDesc(_Record):
    scene_types: List[SceneType]

class TerrainType(_Record):
    terrain_name: str
    terrain_color: int
    scene_types: List[int]

class TerrainAlphaMap(_Record):
    t_code: int
    texture_id: int

class RoadAlphaMap(_Record):
    r_code: int
    texture_id: int

class TerrainTex(_Record):
    texture_id: int
    tex_tiling: int
    max_vert_bright: int
    min_vert_bright: int
    max_vert_saturate: int
    min_vert_saturate: int
    max_vert_hue: int
    min_vert_hue: int
    detail_tex_tiling: int
    detail_texture_id: int

class TMTerrainDesc(_Record):
    terrain_type: int
    terrain_tex: TerrainTex

class TexMerge(_Record):
    base_tex_size: int
    corner_terrain_maps: List[TerrainAlphaMap]
    side_terrain_maps: List[TerrainAlphaMap]
    road_maps: List[RoadAlphaMap]
    terrain_desc: List[TMTerrainDesc]

class LandSurf(_Record):
    surf_type: int
    tex_merge: TexMerge

class TerrainDesc(_Record):
    terrain_types: List[TerrainType]
    land_surfaces: LandSurf

class RegionMisc(_Record):
    version: int
    game_map_id: int
    autotest_map_id: int
    autotest_map_size: int
    clear_cell_id: int
    clear_monster_id: int

class Region(_Record):
    id: int
    region_number: int
    version: int
    region_name: str
    land_defs: LandDefs
    game_time: GameTime
    parts_mask: int
    sound_info: Optional[SoundDesc]
    scene_info: Optional[SceneDesc]
    sky_info: Optional[SkyDesc]
    terrain_info: TerrainDesc
    region_misc: Optional[RegionMisc]
    @staticmethod
    def unpack(data: _Buffer) -> Region: ...

class Survey:
    region_count: int
    terrain_type_count: int
    nonzero_bright_range: int
    nonzero_sat_range: int
    nonzero_hue_range: int
    max_bright_seen: int
    max_sat_seen: int
    max_hue_seen: int
    # Fields tt, minb, maxb, mins, maxs, minh, maxh (uint32).
    @property
    def samples(self) -> np.ndarray: ...
    def report(self) -> str: ...

class ArchiveFinding:
    id: None
    kind: str
    kind_text: str
    detail: str
    def to_dict(self) -> Dict[str, Union[None, str]]: ...

class FileFault:
    id: int
    kind: str
    kind_text: str
    detail: str
    def to_dict(self) -> Dict[str, Union[int, str]]: ...

class FileIterator(Iterator[Tuple[int, bytes]]):
    def __iter__(self) -> FileIterator: ...
    def __next__(self) -> Tuple[int, bytes]: ...

class Archive:
    @property
    def path(self) -> pathlib.Path: ...
    @property
    def closed(self) -> bool: ...
    @property
    def header(self) -> DatHeader: ...
    def close(self) -> None: ...
    def __enter__(self) -> Archive: ...
    def __exit__(self, *args: object) -> bool: ...
    def __len__(self) -> int: ...
    def __contains__(self, id: object) -> bool: ...
    def ids(self, type: Optional[int] = None) -> List[int]: ...
    def entry(self, id: int) -> DatFileEntry: ...
    # Fields bit_flags, id, offset, size, timestamp, version (uint32) and compressed (bool).
    def entries(self) -> np.ndarray: ...
    def read(self, id: int, *, salvage: bool = ...) -> bytes: ...
    def read_stored(self, id: int) -> bytes: ...
    def iter_files(self, type: Optional[int] = None) -> FileIterator: ...
    def region(self, id: int) -> Region: ...
    def regions(self) -> Iterator[Tuple[int, Region]]: ...
    def survey(self) -> Survey: ...
    def verify(self, *, jobs: Optional[int] = None) -> List[Union[ArchiveFinding, FileFault]]: ...

def open(path: _Path, *, mmap: bool = False) -> Archive: ...
def decompress_lrs(data: _Buffer) -> bytes: ...
def file_type_of(id: int) -> int: ...
