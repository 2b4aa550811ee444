/* A test host that shares nothing with our modules but the binary interface.
 *
 * It knows the host records only as byte offsets of the SDK's layouts (one
 * table per generation below), fills raw zeroed buffers of their full sizes,
 * loads a module from its real path, runs global setup, parameter setup and
 * renders of the declared defaults with callbacks of its own, and writes the
 * rendered pixels to raw files for a driver to compare with our own host's
 * renders.
 *
 *     foreign_host MODULE INPUT [--low OUTPUT] [--high OUTPUT] [--smart 8|16|float]
 *
 * With --smart the renders go through SMART_PRE_RENDER and SMART_RENDER at
 * that depth (the input converted as a host converts 8-bit levels), with the
 * basic suite, the world suite, deep worlds and their copies, fills and
 * samples of this host's own. The legacy generation has no SmartFX: there
 * --smart takes no outputs and checks that a module refuses or ignores it.
 *
 * Picture files: "HZRW", width and height as little-endian uint32, then the
 * pixels row after row, 4 bytes each in memory order alpha, red, green, blue;
 * deep outputs begin "HZ16" or "HZFL" and hold 8 or 16 bytes a pixel.
 * Prints what the module answered; exits 0 when everything matched, 2 on bad
 * usage, 3 on an unreadable input, 4 when the module misbehaved, 5 when an
 * output could not be written. Deliberately plain C and self-contained: it
 * includes none of the project's headers. */
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>
#endif

/* ---- Which generation of the records ------------------------------------
 * 32-bit Windows hosts hand a module the legacy layout (packed to 2 bytes,
 * 16-bit rectangles); 64-bit hosts, on Windows and Linux alike, the current
 * one. */
#if defined(_WIN32) && !defined(_WIN64)
#define LEGACY 1
#elif defined(__x86_64__) || defined(_M_X64)
#define LEGACY 0
#else
#error "the foreign host knows the legacy 32-bit Windows and the current x86_64 layouts only"
#endif

#if LEGACY
/* Both generations stand side by side in every table and this picks one at compile time. An offset
   of -1 marks a field that generation lacks, so code using such a name must sit under the matching
   #if, as the pixel aspect ratio of a world does. */
#define AT(legacy, current) (legacy)
#else
#define AT(legacy, current) (current)
#endif

/* The tables are valid for one pointer size each; a build with another would write pointers over
   neighbouring fields. */
_Static_assert(sizeof(void*) == AT(4, 8), "pointer size of the generation");
/* putfn copies a function pointer into a slot that the tables count as one data pointer wide. */
_Static_assert(sizeof(void (*)(void)) == sizeof(void*), "function pointers fill one pointer slot");

/* Step between neighbouring function slots, used to reach the eight entries that start at
   UTIL_COLOR_CB. */
enum { PTR = sizeof(void*) };

/* The API version this host announces in in_data (PF_SpecVersion). */
enum { API_VERSION_MAJOR = AT(11, 13), API_VERSION_MINOR = AT(0, 28) };

/* ---- Record layouts: byte offsets and sizes ------------------------------ */

/* PF_InData */
enum {
    /* The interaction table is embedded in the record, not pointed to, while the utility table is
       reached through the pointer at IN_UTILS. */
    IN_INTER = AT(0, 0),
    IN_UTILS = AT(88, 176),
    IN_EFFECT_REF = AT(92, 184),
    IN_QUALITY = AT(96, 192),
    IN_VERSION_MAJOR = AT(100, 196),
    IN_VERSION_MINOR = AT(102, 198),
    IN_SERIAL_NUM = AT(104, 200),
    IN_APPL_ID = AT(108, 204),
    IN_NUM_PARAMS = AT(112, 208),
    IN_RESERVED = AT(116, 212),
    IN_WHAT_CPU = AT(120, 216),
    IN_WHAT_FPU = AT(124, 220),
    IN_QD_GLOBALS = AT(128, -1), /* legacy only; reserved on Windows */
    IN_CURRENT_TIME = AT(132, 224),
    IN_TIME_STEP = AT(136, 228),
    IN_TOTAL_TIME = AT(140, 232),
    IN_LOCAL_TIME_STEP = AT(144, 236),
    IN_TIME_SCALE = AT(148, 240),
    IN_FIELD = AT(152, 244),
    IN_SHUTTER_ANGLE = AT(156, 248),
    IN_WIDTH = AT(160, 252),
    IN_HEIGHT = AT(164, 256),
    /* One rectangle wide, so its size differs by generation: 168 + 8 = 176 in the legacy layout
       and 260 + 16 = 276 in the current one, which is where the output origin starts. */
    IN_EXTENT_HINT = AT(168, 260),
    IN_OUTPUT_ORIGIN_X = AT(176, 276),
    IN_OUTPUT_ORIGIN_Y = AT(180, 280),
    /* A ratio of two int32 values, numerator first and denominator 4 bytes later; the Y scale and
       the pixel aspect ratio are laid out the same way. */
    IN_DOWNSAMPLE_X = AT(184, 284),
    IN_DOWNSAMPLE_Y = AT(192, 292),
    IN_PIXEL_ASPECT_RATIO = AT(200, 300),
    IN_IN_FLAGS = AT(208, 308),
    /* Packing to 2 bytes puts this field at 262 in the legacy layout, not a multiple of 4. That is
       why fields are moved with memcpy and not through int32 pointers. */
    IN_PRE_EFFECT_ORIGIN_X = AT(262, 392),
    IN_PRE_EFFECT_ORIGIN_Y = AT(266, 396),
    IN_SHUTTER_PHASE = AT(270, 400),
    IN_SIZE = AT(274, 408)
};

/* PF_InteractCallbacks, at IN_INTER: nine function slots, then reserved room. */
enum {
    INTER_CHECKOUT_PARAM = AT(0, 0),
    INTER_CHECKIN_PARAM = AT(4, 8),
    INTER_ADD_PARAM = AT(8, 16),
    INTER_ABORT = AT(12, 24),
    INTER_PROGRESS = AT(16, 32),
    INTER_REGISTER_UI = AT(20, 40),
    INTER_CHECKOUT_LAYER_AUDIO = AT(24, 48),
    INTER_CHECKIN_LAYER_AUDIO = AT(28, 56),
    INTER_GET_AUDIO_DATA = AT(32, 64),
    /* Equal to IN_UTILS, as the table starts at 0. Nine slots fill 36 of the 88 bytes, or 72 of
       the 176, and the remainder is the reserved room. */
    INTER_SIZE = AT(88, 176)
};

/* PF_OutData */
enum {
    OUT_MY_VERSION = AT(0, 0),
    OUT_NAME = AT(4, 4),
    OUT_NUM_PARAMS = AT(40, 48),
    OUT_WIDTH = AT(56, 80),
    OUT_HEIGHT = AT(60, 84),
    OUT_ORIGIN = AT(64, 88),
    OUT_OUT_FLAGS = AT(68, 96),
    OUT_RETURN_MSG = AT(72, 100),
    OUT_RETURN_MSG_SIZE = 256,
    OUT_OUT_FLAGS2 = AT(358, 400),
    OUT_SIZE = AT(362, 408)
};

/* PF_UtilCallbacks. The legacy table has get_batch_func, get_platform_refs
 * and get_cgraf_data where the current one has an unused slot, nothing and
 * nothing. */
enum {
    UTIL_BEGIN_SAMPLING = AT(0, 0),
    UTIL_SUBPIXEL_SAMPLE = AT(4, 8),
    UTIL_AREA_SAMPLE = AT(8, 16),
    UTIL_GET_BATCH_FUNC = AT(12, 24),
    UTIL_END_SAMPLING = AT(16, 32),
    UTIL_COMPOSITE_RECT = AT(20, 40),
    UTIL_BLEND = AT(24, 48),
    UTIL_CONVOLVE = AT(28, 56),
    UTIL_COPY = AT(32, 64),
    UTIL_FILL = AT(36, 72),
    UTIL_GAUSSIAN_KERNEL = AT(40, 80),
    UTIL_ITERATE = AT(44, 88),
    UTIL_PREMULTIPLY = AT(48, 96),
    UTIL_PREMULTIPLY_COLOR = AT(52, 104),
    UTIL_NEW_WORLD = AT(56, 112),
    UTIL_GET_PLATFORM_REFS = AT(60, -1),
    UTIL_DISPOSE_WORLD = AT(64, 120),
    UTIL_ITERATE_ORIGIN = AT(68, 128),
    UTIL_ITERATE_LUT = AT(72, 136),
    UTIL_TRANSFER_RECT = AT(76, 144),
    UTIL_TRANSFORM_WORLD = AT(80, 152),
    UTIL_HOST_NEW_HANDLE = AT(84, 160),
    UTIL_HOST_LOCK_HANDLE = AT(88, 168),
    UTIL_HOST_UNLOCK_HANDLE = AT(92, 176),
    UTIL_HOST_DISPOSE_HANDLE = AT(96, 184),
    UTIL_GET_CALLBACK_ADDR = AT(100, 192),
    UTIL_APP = AT(104, 200),
    /* Embedded like the interaction table: 108 + 80 = 188 and 208 + 160 = 368, the start of the
       colour callbacks. */
    UTIL_ANSI = AT(108, 208),
    UTIL_COLOR_CB = AT(188, 368), /* eight function slots */
    UTIL_GET_PLATFORM_DATA = AT(220, 432),
    UTIL_GET_CGRAF_DATA = AT(224, -1),
    UTIL_HOST_GET_HANDLE_SIZE = AT(228, 440),
    UTIL_ITERATE_ORIGIN_NON_CLIP_SRC = AT(232, 448),
    UTIL_ITERATE_GENERIC = AT(236, 456),
    UTIL_HOST_RESIZE_HANDLE = AT(240, 464),
    UTIL_SUBPIXEL_SAMPLE16 = AT(244, 472),
    UTIL_AREA_SAMPLE16 = AT(248, 480),
    UTIL_FILL16 = AT(252, 488),
    UTIL_PREMULTIPLY_COLOR16 = AT(256, 496),
    UTIL_ITERATE16 = AT(260, 504),
    UTIL_ITERATE_ORIGIN16 = AT(264, 512),
    UTIL_ITERATE_ORIGIN_NON_CLIP_SRC16 = AT(268, 520),
    UTIL_GET_PIXEL_DATA8 = AT(272, 528),
    UTIL_GET_PIXEL_DATA16 = AT(276, 536),
    UTIL_SIZE = AT(284, 552)
};

/* PF_ANSICallbacks, at UTIL_ANSI: nineteen C library functions, then one reserved int32. */
enum {
    ANSI_ATAN = AT(0, 0),
    ANSI_ATAN2 = AT(4, 8),
    ANSI_CEIL = AT(8, 16),
    ANSI_COS = AT(12, 24),
    ANSI_EXP = AT(16, 32),
    ANSI_FABS = AT(20, 40),
    ANSI_FLOOR = AT(24, 48),
    ANSI_FMOD = AT(28, 56),
    ANSI_HYPOT = AT(32, 64),
    ANSI_LOG = AT(36, 72),
    ANSI_LOG10 = AT(40, 80),
    ANSI_POW = AT(44, 88),
    ANSI_SIN = AT(48, 96),
    ANSI_SQRT = AT(52, 104),
    ANSI_TAN = AT(56, 112),
    ANSI_SPRINTF = AT(60, 120),
    ANSI_STRCPY = AT(64, 128),
    ANSI_ASIN = AT(68, 136),
    ANSI_ACOS = AT(72, 144),
    /* Nineteen pointers and one int32 make 76 + 4 = 80 bytes with 4-byte pointers. With 8-byte
       ones they make 152 + 4 = 156, rounded up to 160 for alignment. */
    ANSI_SIZE = AT(80, 160)
};

/* PF_ParamDef, and the members of its union (at PD_U). */
enum {
    PD_ID = 0,
    PD_UI_FLAGS = 4,
    PD_UI_WIDTH = 8,
    PD_UI_HEIGHT = 10,
    PD_PARAM_TYPE = 12,
    PD_NAME = 16,
    PD_NAME_SIZE = 32,
    PD_FLAGS = 48,
    PD_U = 56,
    /* The union must hold a whole world record for the input layer. In the current layout that
       fits exactly, 56 + 120 = 176; in the legacy one it ends at 56 + 76 = 132, and the fixed
       slider's default at 56 + 84 reaches further. */
    PD_SIZE = AT(148, 176),

    /* From here on the offsets count from PD_U, not from the start of the record, so callers add
       PD_U first. */
    FD_VALUE = 0, /* fixed slider */
    FD_DEPHAULT = 84,
    AD_VALUE = 0, /* angle */
    AD_DEPHAULT = 4,
    BD_VALUE = 0, /* checkbox: int32 value, one-byte default, label pointer */
    BD_DEPHAULT = 4,
    BD_NAMEPTR = 8,
    CD_VALUE = 0, /* colour: two pixels */
    CD_DEPHAULT = 4,
    TD_X_VALUE = 0, /* point */
    TD_Y_VALUE = 4,
    TD_X_DEPHAULT = 12,
    TD_Y_DEPHAULT = 16,
    PU_VALUE = 0, /* popup: int32 value, int16 count, int16 default, names pointer */
    PU_NUM_CHOICES = 4,
    PU_DEPHAULT = 6,
    PU_NAMESPTR = 8
};

/* PF_LayerDef (= PF_EffectWorld) */
enum {
    LD_WORLD_FLAGS = AT(8, 16),
    LD_DATA = AT(12, 24),
    LD_ROWBYTES = AT(16, 32),
    LD_WIDTH = AT(20, 36),
    LD_HEIGHT = AT(24, 40),
    LD_EXTENT_HINT = AT(28, 44),
    LD_PIX_ASPECT_RATIO = AT(-1, 88),
    LD_DEPHAULT = AT(72, 116),
    LD_SIZE = AT(76, 120)
};

/* PF_Rect: legacy int16 top, left, bottom, right; current int32 left, top, right, bottom. */
enum {
    RECT_LEFT = AT(2, 0),
    RECT_TOP = AT(0, 4),
    RECT_RIGHT = AT(6, 8),
    RECT_BOTTOM = AT(4, 12),
    RECT_SIZE = AT(8, 16)
};

/* PF_SampPB: only src is read. */
enum { SAMP_SRC = AT(12, 16) };

#if !LEGACY
/* SmartFX, which only the current generation has: the render request, the
 * pre-render and smart-render records and their callback tables. */
enum {
    IN_PICA_BASIC = 384,
    REQ_RECT = 0,
    REQ_FIELD = 16,
    REQ_CHANNEL_MASK = 20,
    REQ_SIZE = 44,
    PRE_EXTRA_INPUT = 0,
    PRE_EXTRA_OUTPUT = 8,
    PRE_EXTRA_CB = 16,
    PRE_EXTRA_SIZE = 24,
    PRE_IN_REQUEST = 0,
    PRE_IN_BITDEPTH = 44,
    PRE_IN_SIZE = 64,
    PRE_OUT_RESULT_RECT = 0,
    PRE_OUT_MAX_RESULT_RECT = 16,
    PRE_OUT_FLAGS = 34,
    PRE_OUT_DATA = 40,
    PRE_OUT_DELETE_DATA = 48,
    PRE_OUT_SIZE = 56,
    PRE_CB_CHECKOUT_LAYER = 0,
    PRE_CB_GUID_MIX_IN = 8,
    PRE_CB_SIZE = 16,
    CHECKOUT_RESULT_RECT = 0,
    CHECKOUT_MAX_RESULT_RECT = 16,
    CHECKOUT_PAR = 32,
    CHECKOUT_REF_WIDTH = 44,
    CHECKOUT_REF_HEIGHT = 48,
    CHECKOUT_SIZE = 76,
    SMART_EXTRA_INPUT = 0,
    SMART_EXTRA_CB = 8,
    SMART_EXTRA_SIZE = 16,
    SMART_IN_REQUEST = 0,
    SMART_IN_BITDEPTH = 44,
    SMART_IN_PRE_RENDER_DATA = 48,
    SMART_IN_SIZE = 72,
    SMART_CB_CHECKOUT_LAYER_PIXELS = 0,
    SMART_CB_CHECKIN_LAYER_PIXELS = 8,
    SMART_CB_CHECKOUT_OUTPUT = 16,
    SMART_CB_SIZE = 24
};

/* The suites' slots (tables of function pointers) and the basic suite's. */
enum {
    BASIC_ACQUIRE = 0,
    BASIC_RELEASE = 1,
    BASIC_IS_EQUAL = 2,
    BASIC_ALLOCATE = 3,
    BASIC_FREE = 4,
    BASIC_REALLOCATE = 5,
    BASIC_UNDEFINED = 6,
    BASIC_SLOTS = 7,
    WORLD_NEW = 0, /* "PF World Suite" 2 */
    WORLD_DISPOSE = 1,
    WORLD_GET_PIXEL_FORMAT = 2,
    WORLD_SLOTS = 3,
    TRANSFORM_COPY = 3, /* "PF World Transform Suite" 1 */
    TRANSFORM_COPY_HQ = 4,
    TRANSFORM_SLOTS = 7,
    FILL_8 = 0, /* "PF Fill Matte Suite" 2 */
    FILL_16 = 1,
    FILL_FLOAT = 2,
    FILL_SLOTS = 7,
    SAMPLE_SUBPIXEL = 1, /* the three sampling suites */
    SAMPLE_SLOTS = 3
};

enum {
    FORMAT_ARGB32 = 0x62677261,
    FORMAT_ARGB64 = 0x36316561,
    FORMAT_ARGB128 = 0x32336561,
    SP_NO_ERROR = 0,
    SP_SUITE_NOT_FOUND = 0x53214664,
    SP_BAD_PARAMETER = 0x5061726D
};
enum { CHANNEL_MASK_ARGB = 15, RETURNS_EXTRA_PIXELS = 1 };
#endif

/* ---- Constants ------------------------------------------------------------ */
enum {
    ERR_NONE = 0,
    ERR_OUT_OF_MEMORY = 4,
    ERR_INVALID_INDEX = 513,
    ERR_INVALID_CALLBACK = 515,
    ERR_BAD_CALLBACK_PARAM = 516
};
enum {
    CMD_GLOBAL_SETUP = 1,
    CMD_GLOBAL_SETDOWN = 3,
    CMD_PARAMS_SETUP = 4,
    CMD_RENDER = 11,
    CMD_SMART_PRE_RENDER = 23,
    CMD_SMART_RENDER = 24
};
enum { OUT_FLAG_DEEP_COLOR_AWARE = 0x02000000, OUT_FLAG2_SUPPORTS_SMART_RENDER = 0x400, OUT_FLAG2_FLOAT = 0x1000 };
enum {
    PARAM_LAYER = 0,
    PARAM_SLIDER = 1,
    PARAM_FIX_SLIDER = 2,
    PARAM_ANGLE = 3,
    PARAM_CHECKBOX = 4,
    PARAM_COLOR = 5,
    PARAM_POINT = 6,
    PARAM_POPUP = 7
};
enum { NEW_WORLD_CLEAR_PIXELS = 1, WORLD_DEEP = 1, WORLD_WRITEABLE = 2, KERNEL_1D = 1, PLAT_MAIN_WND = 0 };

/* What the modules answer at global setup. */
#define EXPECTED_VERSION 0x000E0000u
#if LEGACY
#define EXPECTED_OUT_FLAGS 0x040085F7u /* 8-bit worlds through RENDER alone */
#define EXPECTED_OUT_FLAGS2 0x00000000u
#else
#define EXPECTED_OUT_FLAGS 0x060085F7u  /* and deep colour aware */
#define EXPECTED_OUT_FLAGS2 0x08801400u /* SmartFX, float, flattened sequence data, many threads */
#endif

/* Every world this host makes has rows longer than width x 4 (a host may pad them). */
enum { ROW_PADDING = 12 };

/* Exit codes. */
enum { EXIT_DONE = 0, EXIT_INTERNAL = 1, EXIT_USAGE = 2, EXIT_INPUT = 3, EXIT_MODULE = 4, EXIT_OUTPUT = 5 };

/* ---- Bytes ------------------------------------------------------------------ */

static int32_t get32(const void* base, int at) {
    /* Copied byte-wise because the offset may be unaligned and the buffers are plain byte arrays;
       the other accessors below do the same for their types. */
    int32_t v;
    memcpy(&v, (const char*)base + at, 4);
    return v;
}
static void put32(void* base, int at, int32_t v) { memcpy((char*)base + at, &v, 4); }
static int16_t get16(const void* base, int at) {
    int16_t v;
    memcpy(&v, (const char*)base + at, 2);
    return v;
}
static void put16(void* base, int at, int16_t v) { memcpy((char*)base + at, &v, 2); }
static void* getptr(const void* base, int at) {
    void* v;
    memcpy(&v, (const char*)base + at, sizeof v);
    return v;
}
static void putptr(void* base, int at, void* v) { memcpy((char*)base + at, &v, sizeof v); }

/* One common type for storing functions of many signatures. C allows converting a function pointer
   to another function type and back, as long as the call is made through the right signature. */
typedef void (*any_function)(void);
static void putfn(void* base, int at, any_function f) { memcpy((char*)base + at, &f, sizeof f); }

/* A rectangle as this host computes with it. */
typedef struct box {
    /* Plain int in both generations, right and bottom exclusive, so the arithmetic below needs no
       knowledge of the layout. */
    int left, top, right, bottom;
} box;

static box get_rect(const void* base, int at) {
    box r;
#if LEGACY
    r.left = get16(base, at + RECT_LEFT);
    r.top = get16(base, at + RECT_TOP);
    r.right = get16(base, at + RECT_RIGHT);
    r.bottom = get16(base, at + RECT_BOTTOM);
#else
    r.left = get32(base, at + RECT_LEFT);
    r.top = get32(base, at + RECT_TOP);
    r.right = get32(base, at + RECT_RIGHT);
    r.bottom = get32(base, at + RECT_BOTTOM);
#endif
    return r;
}

static void put_rect(void* base, int at, box r) {
#if LEGACY
    /* The narrowing to 16 bits loses nothing for the sizes this host describes: pictures are
       limited to 4096 and new worlds to 32767 pixels a side. */
    put16(base, at + RECT_LEFT, (int16_t)r.left);
    put16(base, at + RECT_TOP, (int16_t)r.top);
    put16(base, at + RECT_RIGHT, (int16_t)r.right);
    put16(base, at + RECT_BOTTOM, (int16_t)r.bottom);
#else
    put32(base, at + RECT_LEFT, r.left);
    put32(base, at + RECT_TOP, r.top);
    put32(base, at + RECT_RIGHT, r.right);
    put32(base, at + RECT_BOTTOM, r.bottom);
#endif
}

/* ---- Worlds ------------------------------------------------------------------- */

/* The kinds of pixel: 8-bit, 16-bit (0 to 32768) and float channels, each in
 * the order alpha, red, green, blue. */
typedef enum depth { DEPTH_8, DEPTH_16, DEPTH_FLOAT } depth;

static int pixel_bytes_of(depth d) { return d == DEPTH_8 ? 4 : (d == DEPTH_16 ? 8 : 16); }

typedef struct world {
    uint8_t* data;
    int rowbytes, width, height;
    depth depth;
} world;

static world world_at_depth(const void* record, depth d) {
    world w;
    w.data = (uint8_t*)getptr(record, LD_DATA);
    w.rowbytes = get32(record, LD_ROWBYTES);
    w.width = get32(record, LD_WIDTH);
    w.height = get32(record, LD_HEIGHT);
    w.depth = d;
    return w;
}

static world world_of(const void* record) { return world_at_depth(record, DEPTH_8); }

static int valid_world(const void* record) {
    /* Besides a null record this turns away worlds without pixels. Both a failed new_world and
       dispose_world leave the data pointer null, so a record that went through either is refused
       here. */
    if (!record) return 0;
    world w = world_of(record);
    return w.data && w.width > 0 && w.height > 0;
}

static uint8_t* pixel_at(const world* w, int x, int y) {
    return w->data + (ptrdiff_t)y * w->rowbytes + (ptrdiff_t)x * pixel_bytes_of(w->depth);
}

static box whole_rect(const world* w) {
    box r = {0, 0, w->width, w->height};
    return r;
}

/* Fills a world record of the generation's full size around pixel memory. */
static void describe_world(void* record, uint8_t* data, int width, int height, int rowbytes, int flags) {
    /* Clears LD_SIZE bytes, so the caller must pass room for a full record of this generation,
       even where the record lies inside a parameter's union. */
    memset(record, 0, LD_SIZE);
    put32(record, LD_WORLD_FLAGS, flags);
    putptr(record, LD_DATA, data);
    put32(record, LD_ROWBYTES, rowbytes);
    put32(record, LD_WIDTH, width);
    put32(record, LD_HEIGHT, height);
    box whole = {0, 0, width, height};
    put_rect(record, LD_EXTENT_HINT, whole);
#if !LEGACY
    /* Square pixels, 1 over 1. The legacy record has no such field, and its offset of -1 would
       write in front of the record. */
    put32(record, LD_PIX_ASPECT_RATIO, 1);
    put32(record, LD_PIX_ASPECT_RATIO + 4, 1);
#endif
}

/* ---- The host's state behind effect_ref --------------------------------------- */

typedef struct host {
    /* Parameter setup: full-size declaration records, in order. */
    uint8_t* declared;
    int num_declared;
    int declared_room;
    /* Render: the input layer at 0, then the parameters' values, full-size records. */
    uint8_t* values;
    /* Worlds made by new_world and not yet disposed, and their depths. */
    void** live;
    depth* live_depth;
    int num_live, live_room;
    int worlds_made, progress_calls;
    /* A SmartFX render: its depth, the input and output world records, the
     * input's checkout and what the module has called. */
    depth smart_depth;
    uint8_t *smart_input, *smart_output;
    int32_t checkout_id;
    int layer_checkouts, pixel_checkouts, output_checkouts;
} host;

/* ---- Interaction callbacks ------------------------------------------------------ */

static int32_t invalid_callback(void) { return ERR_INVALID_CALLBACK; }

static int32_t checkout_param(host* h, int32_t index, int32_t what_time, int32_t time_step, uint32_t time_scale,
                              void* param) {
    (void)what_time;
    (void)time_step;
    /* values is set only while a render is running, so a checkout during setup or set-down is
       refused instead of reading through a null pointer. */
    if (!param || !h->values || time_scale == 0) return ERR_BAD_CALLBACK_PARAM;
    /* The upper bound is inclusive, since values holds the input layer at 0 followed by
       num_declared parameters. */
    if (index < 0 || index > h->num_declared) return ERR_INVALID_INDEX;
    /* No keys: the value at any time is the default; index 0 is the input layer. */
    memcpy(param, h->values + (size_t)index * PD_SIZE, PD_SIZE);
    return ERR_NONE;
}

static int32_t checkin_param(host* h, void* param) {
    (void)h;
    /* Checkout handed over a copy, so there is nothing to release here. */
    return param ? ERR_NONE : ERR_BAD_CALLBACK_PARAM;
}

static int32_t add_param(host* h, int32_t index, const void* def) {
    (void)index; /* appended in order */
    if (!def) return ERR_BAD_CALLBACK_PARAM;
    if (h->num_declared == h->declared_room) {
        /* Room grows 16, 32, 64 and so on, which keeps the number of reallocations small. */
        int room = h->declared_room ? 2 * h->declared_room : 16;
        uint8_t* grown = (uint8_t*)realloc(h->declared, (size_t)room * PD_SIZE);
        /* The old block is still held in h->declared when realloc fails, so the declarations made
           so far stay valid and main frees them. */
        if (!grown) return ERR_OUT_OF_MEMORY;
        h->declared = grown;
        h->declared_room = room;
    }
    /* The whole record is copied, so the module may reuse its buffer for the next declaration.
       Pointers inside it, such as popup names, still lead to the module's memory. */
    memcpy(h->declared + (size_t)h->num_declared * PD_SIZE, def, PD_SIZE);
    h->num_declared += 1;
    return ERR_NONE;
}

static int32_t abort_check(host* h) {
    (void)h;
    /* This host never cancels: neither this call nor progress returns anything but success. */
    return ERR_NONE;
}

static int32_t progress(host* h, int32_t current, int32_t total) {
    (void)current;
    (void)total;
    h->progress_calls += 1;
    return ERR_NONE;
}

/* ---- Worlds ---------------------------------------------------------------------- */

/* A world of a depth: rows padded, pixels cleared or shown as not cleared. */
static int32_t make_world(host* h, int32_t width, int32_t height, int clear, depth d, void* record) {
    if (!record) return ERR_BAD_CALLBACK_PARAM;
    memset(record, 0, LD_SIZE);
    if (width <= 0 || height <= 0 || width > 32767 || height > 32767) return ERR_OUT_OF_MEMORY;
    size_t rowbytes = (size_t)width * pixel_bytes_of(d) + ROW_PADDING;
    /* No more than a host world may hold: 2 GB of 8-bit pixels, 4 GB of deep ones. */
    uint64_t most = (uint64_t)1 << (d == DEPTH_8 ? 31 : 32);
    if ((uint64_t)rowbytes * (uint64_t)height > most) return ERR_OUT_OF_MEMORY;
    size_t bytes = rowbytes * (size_t)height;
    uint8_t* data = (uint8_t*)(clear ? calloc(1, bytes) : malloc(bytes));
    if (!data) return ERR_OUT_OF_MEMORY;
    if (!clear) memset(data, 0xA5, bytes); /* not cleared: show it, as our host does */
    if (h->num_live == h->live_room) {
        int room = h->live_room ? 2 * h->live_room : 16;
        void** grown = (void**)realloc(h->live, (size_t)room * sizeof *grown);
        if (grown) h->live = grown;
        depth* grown_depths = (depth*)realloc(h->live_depth, (size_t)room * sizeof *grown_depths);
        if (grown_depths) h->live_depth = grown_depths;
        if (!grown || !grown_depths) {
            free(data);
            return ERR_OUT_OF_MEMORY;
        }
        h->live_room = room;
    }
    h->live_depth[h->num_live] = d;
    h->live[h->num_live++] = data;
    h->worlds_made += 1;
    /* 16-bit worlds say so in their flags. */
    describe_world(record, data, width, height, (int)rowbytes, WORLD_WRITEABLE | (d == DEPTH_16 ? WORLD_DEEP : 0));
    return ERR_NONE;
}

static int32_t new_world(host* h, int32_t width, int32_t height, int32_t flags, void* record) {
    return make_world(h, width, height, (flags & NEW_WORLD_CLEAR_PIXELS) != 0, DEPTH_8, record);
}

static int32_t dispose_world(host* h, void* record) {
    if (!record) return ERR_BAD_CALLBACK_PARAM;
    void* data = getptr(record, LD_DATA);
    for (int i = 0; i < h->num_live; ++i) {
        if (h->live[i] != data) continue;
        h->live[i] = h->live[--h->num_live];
        h->live_depth[i] = h->live_depth[h->num_live];
        free(data);
        putptr(record, LD_DATA, NULL);
        return ERR_NONE;
    }
    return ERR_BAD_CALLBACK_PARAM;
}

/* ---- Copy --------------------------------------------------------------------------
 * The same arithmetic as our own host: a copy between rectangles of one size
 * moves bytes; a scaled copy averages the covered source pixels (shrinking)
 * or interpolates between the two nearest source pixel centres (enlarging),
 * in double precision, each channel rounded to nearest. */

typedef struct taps {
    int per;    /* room per destination pixel */
    int* count; /* [dst_len] */
    int* index; /* [dst_len * per] */
    double* weight;
} taps;

static void free_taps(taps* t) {
    /* Works on a half-built set as well, since free accepts null; copy_scaled relies on that after
       a failed axis_taps. */
    free(t->count);
    free(t->index);
    free(t->weight);
}

static int axis_taps(int src_len, int dst_len, taps* t) {
    /* Source pixels per destination pixel. Both lengths must be positive, which copy checks before
       it gets here. */
    double ratio = (double)src_len / dst_len;
    t->per = src_len >= dst_len ? (int)ceil(ratio) + 2 : 2;
    t->count = (int*)calloc((size_t)dst_len, sizeof(int));
    t->index = (int*)calloc((size_t)dst_len * t->per, sizeof(int));
    t->weight = (double*)calloc((size_t)dst_len * t->per, sizeof(double));
    /* The arrays that were allocated stay in t for the caller to free. */
    if (!t->count || !t->index || !t->weight) return 0;
    for (int d = 0; d < dst_len; ++d) {
        int* index = t->index + (size_t)d * t->per;
        double* weight = t->weight + (size_t)d * t->per;
        int n = 0;
        if (src_len >= dst_len) {
            double lo = d * ratio, hi = (d + 1) * ratio;
            /* Shrinking: each destination pixel covers the source span from lo to hi. For 10 into
               4 the ratio is 2.5, and d = 1 spans 2.5 to 5, giving pixels 2, 3 and 4 the weights
               0.5, 1 and 1. */
            for (int i = (int)floor(lo); i < hi && i < src_len; ++i) {
                double cover = fmin(hi, i + 1.0) - fmax(lo, (double)i);
                /* The cover test skips empty slivers that rounding can leave at the ends, and the
                   room test keeps such extras inside this position's stretch. */
                if (cover > 0 && n < t->per) {
                    index[n] = i;
                    weight[n] = cover;
                    n += 1;
                }
            }
        } else {
            /* Enlarging: pixel centres are mapped onto pixel centres. For 2 into 4, d = 1 gives
               1.5 x 0.5 - 0.5 = 0.25, so source pixel 0 weighs 0.75 and pixel 1 weighs 0.25. */
            double centre = (d + 0.5) * ratio - 0.5;
            int i0 = (int)floor(centre);
            double frac = centre - i0;
            /* Clamped to the ends of the source rectangle, so the edge pixel is repeated. In the
               same 2 into 4 case d = 0 lands at -0.25, and both taps fall on pixel 0. */
            int a = i0 < 0 ? 0 : (i0 >= src_len ? src_len - 1 : i0);
            int b = i0 + 1 < 0 ? 0 : (i0 + 1 >= src_len ? src_len - 1 : i0 + 1);
            index[n] = a;
            weight[n] = 1.0 - frac;
            n += 1;
            if (frac > 0) {
                index[n] = b;
                weight[n] = frac;
                n += 1;
            }
        }
        t->count[d] = n;
    }
    return 1;
}

/* Keeps the taps that fall inside the source world, as absolute positions. */
static void keep_inside(taps* t, int dst_len, int offset, int limit) {
    for (int d = 0; d < dst_len; ++d) {
        int* index = t->index + (size_t)d * t->per;
        double* weight = t->weight + (size_t)d * t->per;
        int kept = 0;
        /* Compacts in place: kept never runs ahead of k, so no entry is overwritten before it is
           read. The lost weights aren't made up here; copy_scaled divides by the total of those
           that remain. */
        for (int k = 0; k < t->count[d]; ++k) {
            int at = offset + index[k];
            if (at < 0 || at >= limit) continue;
            index[kept] = at;
            weight[kept] = weight[k];
            kept += 1;
        }
        t->count[d] = kept;
    }
}

static uint8_t round_to_byte(double v) {
    /* Halves round upwards, 2.5 to 3, and the clamp keeps the conversion to a byte in range. */
    double r = floor(v + 0.5);
    return (uint8_t)(r < 0 ? 0 : (r > 255 ? 255 : r));
}

static int imax(int a, int b) { return a > b ? a : b; }
static int imin(int a, int b) { return a < b ? a : b; }

static int copy_same_size(const world* src, const world* dst, box s, box d) {
    int w = d.right - d.left, h = d.bottom - d.top;
    int x_from = imax(0, imax(-d.left, -s.left));
    int x_to = imin(w, imin(dst->width - d.left, src->width - s.left));
    int y_from = imax(0, imax(-d.top, -s.top));
    int y_to = imin(h, imin(dst->height - d.top, src->height - s.top));
    if (x_from >= x_to || y_from >= y_to) return 1;
    size_t row_bytes = (size_t)(x_to - x_from) * pixel_bytes_of(src->depth);
    /* A copy within one world reads the whole source first. */
    uint8_t* snapshot = NULL;
    if (src->data == dst->data) {
        snapshot = (uint8_t*)malloc(row_bytes * (size_t)(y_to - y_from));
        if (!snapshot) return 0;
        for (int y = y_from; y < y_to; ++y)
            memcpy(snapshot + row_bytes * (size_t)(y - y_from), pixel_at(src, s.left + x_from, s.top + y), row_bytes);
    }
    for (int y = y_from; y < y_to; ++y) {
        const uint8_t* from =
            snapshot ? snapshot + row_bytes * (size_t)(y - y_from) : pixel_at(src, s.left + x_from, s.top + y);
        memmove(pixel_at(dst, d.left + x_from, d.top + y), from, row_bytes);
    }
    free(snapshot);
    return 1;
}

/* Channel c of a pixel, as a double. */
static double channel_of(const uint8_t* p, depth d, int c) {
    if (d == DEPTH_8) return p[c];
    if (d == DEPTH_16) {
        uint16_t v;
        memcpy(&v, p + 2 * c, 2);
        return v;
    }
    float f;
    memcpy(&f, p + 4 * c, 4);
    return f;
}

/* A channel's weighted mean at the depth: rounded to the nearest byte or
 * 16-bit step, or once to single precision. */
static void store_mean(uint8_t* p, depth d, int c, double sum, double total) {
    if (d == DEPTH_8) {
        p[c] = total <= 0 ? 0 : round_to_byte(sum / total);
    } else if (d == DEPTH_16) {
        double r = total <= 0 ? 0 : floor(sum / total + 0.5);
        uint16_t v = (uint16_t)(r < 0 ? 0 : (r > 65535 ? 65535 : r));
        memcpy(p + 2 * c, &v, 2);
    } else {
        float f = total <= 0 ? 0.0f : (float)(sum / total);
        memcpy(p + 4 * c, &f, 4);
    }
}

static int copy_scaled(const world* src, const world* dst, box s, box d) {
    int sw = s.right - s.left, sh = s.bottom - s.top, dw = d.right - d.left, dh = d.bottom - d.top;
    const int bytes = pixel_bytes_of(src->depth);
    taps xs = {0, NULL, NULL, NULL}, ys = {0, NULL, NULL, NULL};
    uint8_t* result = NULL;
    int ok = axis_taps(sw, dw, &xs) && axis_taps(sh, dh, &ys);
    if (ok) result = (uint8_t*)malloc((size_t)dw * dh * bytes);
    if (!ok || !result) {
        free_taps(&xs);
        free_taps(&ys);
        free(result);
        return 0;
    }
    keep_inside(&xs, dw, s.left, src->width);
    keep_inside(&ys, dh, s.top, src->height);
    for (int y = 0; y < dh; ++y) {
        for (int x = 0; x < dw; ++x) {
            double sum[4] = {0, 0, 0, 0}, total = 0;
            for (int j = 0; j < ys.count[y]; ++j) {
                int sy = ys.index[(size_t)y * ys.per + j];
                double wy = ys.weight[(size_t)y * ys.per + j];
                for (int i = 0; i < xs.count[x]; ++i) {
                    int sx = xs.index[(size_t)x * xs.per + i];
                    double wx = xs.weight[(size_t)x * xs.per + i];
                    const uint8_t* p = pixel_at(src, sx, sy);
                    double w = wx * wy;
                    for (int c = 0; c < 4; ++c) sum[c] += w * channel_of(p, src->depth, c);
                    total += w;
                }
            }
            uint8_t* out = result + ((size_t)y * dw + x) * bytes;
            for (int c = 0; c < 4; ++c) store_mean(out, src->depth, c, sum[c], total);
        }
    }
    for (int y = 0; y < dh; ++y) {
        int dy = d.top + y;
        if (dy < 0 || dy >= dst->height) continue;
        for (int x = 0; x < dw; ++x) {
            int dx = d.left + x;
            if (dx < 0 || dx >= dst->width) continue;
            memcpy(pixel_at(dst, dx, dy), result + ((size_t)y * dw + x) * bytes, (size_t)bytes);
        }
    }
    free(result);
    free_taps(&xs);
    free_taps(&ys);
    return 1;
}

static int32_t copy_worlds(world src, world dst, const void* src_rect, const void* dst_rect) {
    box s = src_rect ? get_rect(src_rect, 0) : whole_rect(&src);
    box d = dst_rect ? get_rect(dst_rect, 0) : whole_rect(&dst);
    int sw = s.right - s.left, sh = s.bottom - s.top, dw = d.right - d.left, dh = d.bottom - d.top;
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return ERR_NONE;
    int ok = sw == dw && sh == dh ? copy_same_size(&src, &dst, s, d) : copy_scaled(&src, &dst, s, d);
    return ok ? ERR_NONE : ERR_OUT_OF_MEMORY;
}

static int32_t copy(host* h, void* src_record, void* dst_record, const void* src_rect, const void* dst_rect) {
    (void)h;
    if (!valid_world(src_record) || !valid_world(dst_record)) return ERR_BAD_CALLBACK_PARAM;
    return copy_worlds(world_of(src_record), world_of(dst_record), src_rect, dst_rect);
}

static void fill_world(world w, const uint8_t* value, const void* rect) {
    const int bytes = pixel_bytes_of(w.depth);
    box r = rect ? get_rect(rect, 0) : whole_rect(&w);
    int top = r.top < 0 ? 0 : r.top, left = r.left < 0 ? 0 : r.left;
    int bottom = r.bottom > w.height ? w.height : r.bottom;
    int right = r.right > w.width ? w.width : r.right;
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x) memcpy(pixel_at(&w, x, y), value, (size_t)bytes);
}

static int32_t fill(host* h, const void* color, const void* rect, void* record) {
    (void)h;
    if (!valid_world(record)) return ERR_BAD_CALLBACK_PARAM;
    uint8_t value[4] = {0, 0, 0, 0};
    if (color) memcpy(value, color, 4);
    fill_world(world_of(record), value, rect);
    return ERR_NONE;
}

/* Bilinear at (x, y) in 16.16, integer coordinates at pixel centres; pixels
 * outside the source read as zero; each channel rounded to nearest. */
static int32_t subpixel_sample(host* h, int32_t x, int32_t y, const void* params, void* dst_pixel) {
    (void)h;
    if (!params || !dst_pixel) return ERR_BAD_CALLBACK_PARAM;
    const void* src_record = getptr(params, SAMP_SRC);
    if (!valid_world(src_record)) return ERR_BAD_CALLBACK_PARAM;
    world src = world_of(src_record);
    /* The shift rounds towards minus infinity, matching the fraction taken below. x = -32768
       (-0.5) gives column -1 with fraction 32768, so half of the sample comes from outside and
       half from column 0. */
    int x0 = x >> 16, y0 = y >> 16;
    uint64_t fx = (uint32_t)x & 0xFFFF, fy = (uint32_t)y & 0xFFFF;
    /* The four weights always add up to 65536 x 65536 = 1 << 32, which the final shift divides out
       again. */
    uint64_t weights[4] = {(65536 - fx) * (65536 - fy), fx * (65536 - fy), (65536 - fx) * fy, fx * fy};
    uint64_t sum[4] = {0, 0, 0, 0};
    for (int n = 0; n < 4; ++n) {
        /* Bit 0 of n picks the right-hand column and bit 1 the lower row, in the order of the
           weights. */
        int px = x0 + (n & 1), py = y0 + (n >> 1);
        if (px < 0 || py < 0 || px >= src.width || py >= src.height || weights[n] == 0) continue;
        const uint8_t* p = pixel_at(&src, px, py);
        for (int c = 0; c < 4; ++c) sum[c] += weights[n] * p[c];
    }
    /* Half of 1 << 32, added before the shift to round to nearest. The largest sum, 255 x 2^32
       plus this, still comes out as 255. */
    const uint64_t half = (uint64_t)1 << 31;
    uint8_t* out = (uint8_t*)dst_pixel;
    for (int c = 0; c < 4; ++c) out[c] = (uint8_t)((sum[c] + half) >> 32);
    return ERR_NONE;
}

/* ---- Blur ---------------------------------------------------------------------------
 * The kernel: n x n int32 entries in 2.30 fixed point, each k[i] x k[j] of a
 * one-dimensional integer kernel adding up to 1 << 15. */

enum { ONE_DIM_SUM = 1 << 15, KERNEL_SHIFT = 30 };

/* w: room for n doubles. */
static void gaussian_taps(double radius, int n, double* w, int64_t* taps_out) {
    /* n must be odd, so that a middle tap exists and the pairs around it are symmetric;
       gaussian_kernel sees to that. */
    int centre = n / 2;
    double sigma = radius / 3.0;
    double total = 0;
    for (int i = 0; i < n; ++i) {
        double d = i - centre;
        /* A radius of 0 would divide by zero, so it becomes a single spike: the centre takes the
           full 32768 and the kernel leaves the picture unchanged. */
        w[i] = sigma > 0 ? exp(-d * d / (2 * sigma * sigma)) : (i == centre ? 1.0 : 0.0);
        total += w[i];
    }
    /* Floors, then the remainder handed out from the centre outwards, symmetric pairs together. */
    int64_t given = 0;
    for (int i = 0; i < n; ++i) {
        /* For radius 3 and n = 3, sigma is 1 and the floors are 8980, 14806 and 8980. That is
           32766, 2 short of 32768, so one goes to each side below and the taps end as 8981, 14806,
           8981. */
        taps_out[i] = (int64_t)floor(w[i] / total * ONE_DIM_SUM);
        given += taps_out[i];
    }
    int64_t left = ONE_DIM_SUM - given;
    /* An odd remainder can't be split into pairs; the centre takes one so that the rest is even. */
    if (left % 2 != 0) {
        taps_out[centre] += 1;
        left -= 1;
    }
    for (int d = 1; d <= centre && left > 0; ++d) {
        taps_out[centre - d] += 1;
        taps_out[centre + d] += 1;
        left -= 2;
    }
    /* Whatever the pairs couldn't absorb goes to the centre, so the sum is exact for any n. */
    taps_out[centre] += left;
}

static int32_t gaussian_kernel(host* h, double k_radius, uint32_t flags, double multiplier, int32_t* diameter,
                               void* kernel) {
    (void)h;
    /* Written as a negated comparison so that a radius that is not a number is refused too. */
    if (!diameter || !kernel || !(k_radius >= 0) || (flags & KERNEL_1D) != 0 || multiplier != 1.0)
        return ERR_BAD_CALLBACK_PARAM;
    /* In and out: the caller passes the room it has, and gets back the size used. An even 8
       becomes 7, and the entries are then packed as 7 x 7, so the caller must step by the returned
       value. */
    int n = *diameter;
    if (n < 1) return ERR_BAD_CALLBACK_PARAM;
    if (n % 2 == 0) n -= 1;
    int64_t* k = (int64_t*)malloc((size_t)n * sizeof(int64_t));
    double* work = (double*)malloc((size_t)n * sizeof(double));
    if (!k || !work) {
        free(k);
        free(work);
        return ERR_OUT_OF_MEMORY;
    }
    gaussian_taps(k_radius, n, work, k);
    int32_t* out = (int32_t*)kernel;
    /* The largest possible product, 32768 x 32768 = 1 << 30, fits an int32, and all entries
       together add up to that same figure. */
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) out[i * n + j] = (int32_t)(k[i] * k[j]);
    free(work);
    free(k);
    *diameter = n;
    return ERR_NONE;
}

/* The one-dimensional factor of an n x n kernel that is an exact outer
 * product k[i] x k[j]; 0 when it is not one. */
static int separable_factor(const int32_t* kernel, int n, int64_t* k) {
    int c = n / 2;
    /* In an outer product the centre is the square of the middle tap, so its root recovers that
       tap, and dividing the middle row by it yields the others. A middle row of 2, 4, 2 gives root
       2 and taps 1, 2, 1. */
    int64_t centre = kernel[c * n + c];
    if (centre <= 0) return 0;
    int64_t root = (int64_t)llround(sqrt((double)centre));
    if (root * root != centre) return 0;
    for (int j = 0; j < n; ++j) {
        if (kernel[c * n + j] % root != 0) return 0;
        k[j] = kernel[c * n + j] / root;
    }
    /* Every entry is checked, so a kernel the module built or altered itself takes the two-pass
       route only when that gives exactly the same sums. */
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            if ((int64_t)kernel[i * n + j] != k[i] * k[j]) return 0;
    return 1;
}

static uint8_t convolved_byte(int64_t sum) {
    /* Adds half of 1 << 30 before shifting, to round to nearest. Kernels with negative entries, or
       with a sum above one, can leave the byte range, hence the clamp. */
    int64_t v = (sum + ((int64_t)1 << (KERNEL_SHIFT - 1))) >> KERNEL_SHIFT;
    return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v));
}

static int64_t byte_at(const world* src, int x, int y, int channel) {
    /* Pixels outside the source count as zero in every channel, alpha included, so a blur fades
       towards the picture's edges. */
    if (x < 0 || y < 0 || x >= src->width || y >= src->height) return 0;
    return pixel_at(src, x, y)[channel];
}

static int convolve_channel(const world* src, box area, int n, const int32_t* kernel, int channel, uint8_t* out) {
    int c = n / 2, aw = area.right - area.left, ah = area.bottom - area.top;
    int64_t* k = (int64_t*)malloc((size_t)n * sizeof(int64_t));
    if (!k) return 0;
    /* A kernel that doesn't factor is applied directly, at n x n reads per pixel. The factored
       route needs about 2 x n, which matters for large radii. */
    if (!separable_factor(kernel, n, k)) {
        for (int y = 0; y < ah; ++y)
            for (int x = 0; x < aw; ++x) {
                int64_t sum = 0;
                for (int i = 0; i < n; ++i)
                    for (int j = 0; j < n; ++j)
                        sum += kernel[i * n + j] * byte_at(src, area.left + x + j - c, area.top + y + i - c, channel);
                out[(size_t)y * aw + x] = convolved_byte(sum);
            }
        free(k);
        return 1;
    }
    /* Horizontal pass over every source row the vertical pass needs. */
    int rows = ah + n - 1;
    /* Ten output rows with n = 5 need 14 source rows: two above the area and two below. The zeroes
       from calloc serve as the rows that lie outside the picture. */
    int64_t* across = (int64_t*)calloc((size_t)rows * aw, sizeof(int64_t));
    if (!across) {
        free(k);
        return 0;
    }
    for (int r = 0; r < rows; ++r) {
        /* Row r of the buffer holds source row area.top + r - c, so output row y finds its n
           inputs at buffer rows y to y + n - 1. */
        int y = area.top + r - c;
        if (y < 0 || y >= src->height) continue;
        for (int x = 0; x < aw; ++x) {
            int64_t sum = 0;
            for (int j = 0; j < n; ++j) sum += k[j] * byte_at(src, area.left + x + j - c, y, channel);
            across[(size_t)r * aw + x] = sum;
        }
    }
    for (int y = 0; y < ah; ++y)
        for (int x = 0; x < aw; ++x) {
            int64_t sum = 0;
            /* The first pass keeps its full integer sums and rounding happens only here, so both
               routes give identical bytes. */
            for (int i = 0; i < n; ++i) sum += k[i] * across[(size_t)(y + i) * aw + x];
            out[(size_t)y * aw + x] = convolved_byte(sum);
        }
    free(across);
    free(k);
    return 1;
}

static int32_t convolve(host* h, void* src_record, const void* area, uint32_t kernel_flags, int32_t kernel_size,
                        void* a_kernel, void* r_kernel, void* g_kernel, void* b_kernel, void* dst_record) {
    (void)h;
    /* The size must be odd for the kernel to have a centre, and one-dimensional kernels aren't
       offered. */
    if (!valid_world(src_record) || !valid_world(dst_record) || kernel_size < 1 || kernel_size % 2 == 0 ||
        (kernel_flags & KERNEL_1D) != 0)
        return ERR_BAD_CALLBACK_PARAM;
    world src = world_of(src_record), dst = world_of(dst_record);
    /* Without an area the whole destination is meant, and clipping follows the destination as
       well. The source is read at the same coordinates, whatever its own size. */
    box r = area ? get_rect(area, 0) : whole_rect(&dst);
    if (r.top < 0) r.top = 0;
    if (r.left < 0) r.left = 0;
    if (r.bottom > dst.height) r.bottom = dst.height;
    if (r.right > dst.width) r.right = dst.width;
    int aw = r.right - r.left, ah = r.bottom - r.top;
    if (aw <= 0 || ah <= 0) return ERR_NONE;
    void* kernels[4] = {a_kernel, r_kernel, g_kernel, b_kernel};
    /* Every channel is computed before anything is written: the destination may be the source. */
    uint8_t* planes[4] = {NULL, NULL, NULL, NULL};
    int32_t err = ERR_NONE;
    for (int ch = 0; ch < 4 && err == ERR_NONE; ++ch) {
        /* A null kernel leaves its channel alone: no plane is made, and the write loop skips
           channels without one. */
        if (!kernels[ch]) continue;
        planes[ch] = (uint8_t*)calloc((size_t)aw * ah, 1);
        if (!planes[ch] || !convolve_channel(&src, r, kernel_size, (const int32_t*)kernels[ch], ch, planes[ch]))
            err = ERR_OUT_OF_MEMORY;
    }
    if (err == ERR_NONE)
        for (int y = 0; y < ah; ++y)
            for (int x = 0; x < aw; ++x) {
                uint8_t* p = pixel_at(&dst, r.left + x, r.top + y);
                for (int ch = 0; ch < 4; ++ch)
                    if (planes[ch]) p[ch] = planes[ch][(size_t)y * aw + x];
            }
    /* Reached on success and failure alike; planes that were never made are null, which free
       accepts. */
    for (int ch = 0; ch < 4; ++ch) free(planes[ch]);
    return err;
}

static int32_t get_platform_data(host* h, int32_t which, void* data) {
    (void)h;
    if (!data) return ERR_BAD_CALLBACK_PARAM;
    if (which == PLAT_MAIN_WND) {
        void* no_window = NULL; /* this host has no main window */
        memcpy(data, &no_window, sizeof no_window);
    }
    return ERR_NONE;
}

/* ---- SmartFX: the basic suite, the deep worlds and their operations -------------------
 * Only the current generation has them. Deep worlds are this host's own
 * (new worlds, and a SmartFX render's input and output); the operations
 * compute what the 8-bit ones compute at the finer depth: the same taps and
 * weights, rounded to the nearest 16-bit step, or not rounded in float. */
#if !LEGACY

/* The suites hand no effect_ref to the format question: the one host of this process. */
static host* g_host;

static depth depth_of_record(host* h, const void* record) {
    const void* data = getptr(record, LD_DATA);
    for (int i = 0; i < h->num_live; ++i)
        if (h->live[i] == data) return h->live_depth[i];
    if ((h->smart_input && data == getptr(h->smart_input, LD_DATA)) ||
        (h->smart_output && data == getptr(h->smart_output, LD_DATA)))
        return h->smart_depth;
    return DEPTH_8;
}

static int32_t format_of_depth(depth d) {
    return d == DEPTH_8 ? FORMAT_ARGB32 : (d == DEPTH_16 ? FORMAT_ARGB64 : FORMAT_ARGB128);
}

static int32_t world_suite_new(host* h, int32_t width, int32_t height, uint8_t clear, int32_t format, void* record) {
    depth d;
    if (format == FORMAT_ARGB32) d = DEPTH_8;
    else if (format == FORMAT_ARGB64) d = DEPTH_16;
    else if (format == FORMAT_ARGB128) d = DEPTH_FLOAT;
    else return ERR_BAD_CALLBACK_PARAM;
    return make_world(h, width, height, clear != 0, d, record);
}

static int32_t world_suite_pixel_format(const void* record, int32_t* format) {
    if (!record || !format) return ERR_BAD_CALLBACK_PARAM;
    *format = format_of_depth(depth_of_record(g_host, record));
    return ERR_NONE;
}

/* A copy between two worlds of one depth, whichever it is; it does not convert. */
static int32_t copy_any_depth(host* h, void* src_record, void* dst_record, const void* src_rect, const void* dst_rect) {
    if (!valid_world(src_record) || !valid_world(dst_record)) return ERR_BAD_CALLBACK_PARAM;
    depth d = depth_of_record(h, src_record);
    if (depth_of_record(h, dst_record) != d) return ERR_BAD_CALLBACK_PARAM;
    return copy_worlds(world_at_depth(src_record, d), world_at_depth(dst_record, d), src_rect, dst_rect);
}

static int32_t fill_at_depth(host* h, const void* color, const void* rect, void* record, depth d) {
    if (!valid_world(record) || !color || depth_of_record(h, record) != d) return ERR_BAD_CALLBACK_PARAM;
    fill_world(world_at_depth(record, d), (const uint8_t*)color, rect);
    return ERR_NONE;
}

static int32_t fill16(host* h, const void* color, const void* rect, void* record) {
    return fill_at_depth(h, color, rect, record, DEPTH_16);
}

static int32_t fill_float(host* h, const void* color, const void* rect, void* record) {
    return fill_at_depth(h, color, rect, record, DEPTH_FLOAT);
}

/* Bilinear at (x, y) in 16.16 with zero outside, at 16 bits: the four
 * pixels' weights (65536 - fx)(65536 - fy), fx (65536 - fy), (65536 - fx) fy
 * and fx fy times their channels, summed exactly, rounded at 2^31 and
 * divided by 2^32. */
static int32_t subpixel_sample16(host* h, int32_t x, int32_t y, const void* params, void* dst_pixel) {
    (void)h;
    if (!params || !dst_pixel) return ERR_BAD_CALLBACK_PARAM;
    const void* src_record = getptr(params, SAMP_SRC);
    if (!valid_world(src_record)) return ERR_BAD_CALLBACK_PARAM;
    world src = world_at_depth(src_record, DEPTH_16);
    int x0 = x >> 16, y0 = y >> 16;
    uint64_t fx = (uint32_t)x & 0xFFFF, fy = (uint32_t)y & 0xFFFF;
    uint64_t weights[4] = {(65536 - fx) * (65536 - fy), fx * (65536 - fy), (65536 - fx) * fy, fx * fy};
    uint64_t sum[4] = {0, 0, 0, 0};
    for (int n = 0; n < 4; ++n) {
        int px = x0 + (n & 1), py = y0 + (n >> 1);
        if (px < 0 || py < 0 || px >= src.width || py >= src.height) continue;
        const uint8_t* p = pixel_at(&src, px, py);
        for (int c = 0; c < 4; ++c) sum[c] += weights[n] * (uint64_t)channel_of(p, DEPTH_16, c);
    }
    for (int c = 0; c < 4; ++c) {
        uint16_t v = (uint16_t)((sum[c] + ((uint64_t)1 << 31)) >> 32);
        memcpy((uint8_t*)dst_pixel + 2 * c, &v, 2);
    }
    return ERR_NONE;
}

/* In float: along each row 65536 left + fx (right - left), then
 * ((65536 - fy) top + fy bottom) / 2^32, in double, once to single precision. */
static int32_t subpixel_sample_float(host* h, int32_t x, int32_t y, const void* params, void* dst_pixel) {
    (void)h;
    if (!params || !dst_pixel) return ERR_BAD_CALLBACK_PARAM;
    const void* src_record = getptr(params, SAMP_SRC);
    if (!valid_world(src_record)) return ERR_BAD_CALLBACK_PARAM;
    world src = world_at_depth(src_record, DEPTH_FLOAT);
    int x0 = x >> 16, y0 = y >> 16;
    uint32_t fx = (uint32_t)x & 0xFFFF, fy = (uint32_t)y & 0xFFFF;
    double corner[4][4];
    for (int n = 0; n < 4; ++n) {
        int px = x0 + (n & 1), py = y0 + (n >> 1);
        int inside = px >= 0 && py >= 0 && px < src.width && py < src.height;
        for (int c = 0; c < 4; ++c) corner[n][c] = inside ? channel_of(pixel_at(&src, px, py), DEPTH_FLOAT, c) : 0.0;
    }
    for (int c = 0; c < 4; ++c) {
        double top = corner[0][c] * 65536.0 + fx * (corner[1][c] - corner[0][c]);
        double bottom = corner[2][c] * 65536.0 + fx * (corner[3][c] - corner[2][c]);
        float v = (float)(((65536.0 - fy) * top + fy * bottom) / 4294967296.0);
        memcpy((uint8_t*)dst_pixel + 4 * c, &v, 4);
    }
    return ERR_NONE;
}

/* The suites, as tables of function pointers, built once. */
static any_function world_suite[WORLD_SLOTS], transform_suite[TRANSFORM_SLOTS], fill_suite[FILL_SLOTS];
static any_function sampling8_suite[SAMPLE_SLOTS], sampling16_suite[SAMPLE_SLOTS], sampling_float_suite[SAMPLE_SLOTS];
static any_function basic_suite[BASIC_SLOTS];

typedef struct suite_entry {
    const char* name;
    int32_t version;
    const any_function* table;
} suite_entry;

static const suite_entry suites[] = {
    {"PF World Suite", 2, world_suite},           {"PF World Transform Suite", 1, transform_suite},
    {"PF Fill Matte Suite", 2, fill_suite},       {"PF Sampling8 Suite", 1, sampling8_suite},
    {"PF Sampling16 Suite", 1, sampling16_suite}, {"PF SamplingFloat Suite", 1, sampling_float_suite},
};

static int32_t acquire_suite(const char* name, int32_t version, const void** suite) {
    if (!name || !suite) return SP_BAD_PARAMETER;
    *suite = NULL;
    for (size_t i = 0; i < sizeof suites / sizeof suites[0]; ++i)
        if (suites[i].version == version && strcmp(suites[i].name, name) == 0) {
            *suite = suites[i].table;
            return SP_NO_ERROR;
        }
    return SP_SUITE_NOT_FOUND;
}

static int32_t release_suite(const char* name, int32_t version) {
    for (size_t i = 0; i < sizeof suites / sizeof suites[0]; ++i)
        if (name && suites[i].version == version && strcmp(suites[i].name, name) == 0) return SP_NO_ERROR;
    return SP_SUITE_NOT_FOUND;
}

/* SPBoolean is four bytes on Windows and one elsewhere. */
#ifdef _WIN32
typedef int32_t sp_boolean;
#else
typedef uint8_t sp_boolean;
#endif
static sp_boolean is_equal(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

static int32_t allocate_block(size_t size, void** block) {
    if (!block) return SP_BAD_PARAMETER;
    *block = malloc(size ? size : 1);
    return *block ? SP_NO_ERROR : SP_BAD_PARAMETER;
}

static int32_t free_block(void* block) {
    free(block);
    return SP_NO_ERROR;
}

static int32_t reallocate_block(void* block, size_t new_size, void** new_block) {
    if (!new_block) return SP_BAD_PARAMETER;
    void* moved = realloc(block, new_size ? new_size : 1);
    if (!moved) return SP_BAD_PARAMETER;
    *new_block = moved;
    return SP_NO_ERROR;
}

static int32_t undefined_suite_function(void) { return SP_SUITE_NOT_FOUND; }

static void build_suites(host* h) {
    g_host = h;
    for (int i = 0; i < TRANSFORM_SLOTS; ++i) transform_suite[i] = (any_function)invalid_callback;
    for (int i = 0; i < FILL_SLOTS; ++i) fill_suite[i] = (any_function)invalid_callback;
    for (int i = 0; i < SAMPLE_SLOTS; ++i) {
        sampling8_suite[i] = (any_function)invalid_callback;
        sampling16_suite[i] = (any_function)invalid_callback;
        sampling_float_suite[i] = (any_function)invalid_callback;
    }
    world_suite[WORLD_NEW] = (any_function)world_suite_new;
    world_suite[WORLD_DISPOSE] = (any_function)dispose_world;
    world_suite[WORLD_GET_PIXEL_FORMAT] = (any_function)world_suite_pixel_format;
    transform_suite[TRANSFORM_COPY] = (any_function)copy_any_depth;
    fill_suite[FILL_8] = (any_function)fill;
    fill_suite[FILL_16] = (any_function)fill16;
    fill_suite[FILL_FLOAT] = (any_function)fill_float;
    sampling8_suite[SAMPLE_SUBPIXEL] = (any_function)subpixel_sample;
    sampling16_suite[SAMPLE_SUBPIXEL] = (any_function)subpixel_sample16;
    sampling_float_suite[SAMPLE_SUBPIXEL] = (any_function)subpixel_sample_float;
    basic_suite[BASIC_ACQUIRE] = (any_function)acquire_suite;
    basic_suite[BASIC_RELEASE] = (any_function)release_suite;
    basic_suite[BASIC_IS_EQUAL] = (any_function)is_equal;
    basic_suite[BASIC_ALLOCATE] = (any_function)allocate_block;
    basic_suite[BASIC_FREE] = (any_function)free_block;
    basic_suite[BASIC_REALLOCATE] = (any_function)reallocate_block;
    basic_suite[BASIC_UNDEFINED] = (any_function)undefined_suite_function;
}

/* ---- SmartFX callbacks ---- */

static int32_t checkout_layer(host* h, int32_t index, int32_t checkout_id, const void* request, int32_t what_time,
                              int32_t time_step, uint32_t time_scale, void* result) {
    (void)what_time;
    (void)time_step;
    (void)time_scale;
    if (!request || !result || checkout_id < 0 || !h->smart_input) return ERR_BAD_CALLBACK_PARAM;
    if (index != 0) return ERR_INVALID_INDEX; /* the layer the effect is applied to is the only one */
    h->checkout_id = checkout_id;
    h->layer_checkouts += 1;
    world layer = world_of(h->smart_input);
    box whole = whole_rect(&layer);
    memset(result, 0, CHECKOUT_SIZE);
    put_rect(result, CHECKOUT_RESULT_RECT, whole);
    put_rect(result, CHECKOUT_MAX_RESULT_RECT, whole);
    put32(result, CHECKOUT_PAR, 1);
    put32(result, CHECKOUT_PAR + 4, 1);
    put32(result, CHECKOUT_REF_WIDTH, layer.width);
    put32(result, CHECKOUT_REF_HEIGHT, layer.height);
    return ERR_NONE;
}

static int32_t guid_mix_in(host* h, uint32_t size, const void* bytes) {
    (void)h;
    (void)size;
    (void)bytes;
    return ERR_NONE;
}

static int32_t checkout_layer_pixels(host* h, int32_t checkout_id, void** pixels) {
    if (!pixels || !h->smart_input || h->layer_checkouts == 0 || checkout_id != h->checkout_id)
        return ERR_BAD_CALLBACK_PARAM;
    h->pixel_checkouts += 1;
    *pixels = h->smart_input;
    return ERR_NONE;
}

static int32_t checkin_layer_pixels(host* h, int32_t checkout_id) {
    return checkout_id == h->checkout_id ? ERR_NONE : ERR_BAD_CALLBACK_PARAM;
}

static int32_t checkout_output(host* h, void** output) {
    if (!output || !h->smart_output) return ERR_BAD_CALLBACK_PARAM;
    h->output_checkouts += 1;
    *output = h->smart_output;
    return ERR_NONE;
}
#endif

/* ---- The tables ------------------------------------------------------------------------ */

/* Every function slot of the utility table: what this host does not
 * implement answers PF_Err_INVALID_CALLBACK. */
static const int util_function_slots[] = {UTIL_BEGIN_SAMPLING,
                                          UTIL_SUBPIXEL_SAMPLE,
                                          UTIL_AREA_SAMPLE,
                                          UTIL_GET_BATCH_FUNC,
                                          UTIL_END_SAMPLING,
                                          UTIL_COMPOSITE_RECT,
                                          UTIL_BLEND,
                                          UTIL_CONVOLVE,
                                          UTIL_COPY,
                                          UTIL_FILL,
                                          UTIL_GAUSSIAN_KERNEL,
                                          UTIL_ITERATE,
                                          UTIL_PREMULTIPLY,
                                          UTIL_PREMULTIPLY_COLOR,
                                          UTIL_NEW_WORLD,
#if LEGACY
                                          UTIL_GET_PLATFORM_REFS,
#endif
                                          UTIL_DISPOSE_WORLD,
                                          UTIL_ITERATE_ORIGIN,
                                          UTIL_ITERATE_LUT,
                                          UTIL_TRANSFER_RECT,
                                          UTIL_TRANSFORM_WORLD,
                                          UTIL_HOST_NEW_HANDLE,
                                          UTIL_HOST_LOCK_HANDLE,
                                          UTIL_HOST_UNLOCK_HANDLE,
                                          UTIL_HOST_DISPOSE_HANDLE,
                                          UTIL_GET_CALLBACK_ADDR,
                                          UTIL_APP,
                                          UTIL_COLOR_CB,
                                          UTIL_COLOR_CB + PTR,
                                          UTIL_COLOR_CB + 2 * PTR,
                                          UTIL_COLOR_CB + 3 * PTR,
                                          UTIL_COLOR_CB + 4 * PTR,
                                          UTIL_COLOR_CB + 5 * PTR,
                                          UTIL_COLOR_CB + 6 * PTR,
                                          UTIL_COLOR_CB + 7 * PTR,
                                          UTIL_GET_PLATFORM_DATA,
#if LEGACY
                                          UTIL_GET_CGRAF_DATA,
#endif
                                          UTIL_HOST_GET_HANDLE_SIZE,
                                          UTIL_ITERATE_ORIGIN_NON_CLIP_SRC,
                                          UTIL_ITERATE_GENERIC,
                                          UTIL_HOST_RESIZE_HANDLE,
                                          UTIL_SUBPIXEL_SAMPLE16,
                                          UTIL_AREA_SAMPLE16,
                                          UTIL_FILL16,
                                          UTIL_PREMULTIPLY_COLOR16,
                                          UTIL_ITERATE16,
                                          UTIL_ITERATE_ORIGIN16,
                                          UTIL_ITERATE_ORIGIN_NON_CLIP_SRC16,
                                          UTIL_GET_PIXEL_DATA8,
                                          UTIL_GET_PIXEL_DATA16};

/* The C library's own functions, with their standard signatures. */
typedef double (*math1)(double);
typedef double (*math2)(double, double);
typedef int (*sprintf_fn)(char*, const char*, ...);
typedef char* (*strcpy_fn)(char*, const char*);

static void build_utils(uint8_t* utils) {
    memset(utils, 0, UTIL_SIZE);
    /* Defaults go in first and the implemented functions overwrite them; the other way round would
       wipe those out. A module calling a service this host lacks then gets an error code instead
       of jumping through a null pointer. */
    for (size_t i = 0; i < sizeof util_function_slots / sizeof util_function_slots[0]; ++i)
        putfn(utils, util_function_slots[i], (any_function)invalid_callback);
    putfn(utils, UTIL_SUBPIXEL_SAMPLE, (any_function)subpixel_sample);
    putfn(utils, UTIL_CONVOLVE, (any_function)convolve);
    putfn(utils, UTIL_COPY, (any_function)copy);
    putfn(utils, UTIL_FILL, (any_function)fill);
    putfn(utils, UTIL_GAUSSIAN_KERNEL, (any_function)gaussian_kernel);
    putfn(utils, UTIL_NEW_WORLD, (any_function)new_world);
    putfn(utils, UTIL_DISPOSE_WORLD, (any_function)dispose_world);
    putfn(utils, UTIL_GET_PLATFORM_DATA, (any_function)get_platform_data);

    uint8_t* ansi = utils + UTIL_ANSI;
    putfn(ansi, ANSI_ATAN, (any_function)(math1)atan);
    putfn(ansi, ANSI_ATAN2, (any_function)(math2)atan2);
    putfn(ansi, ANSI_CEIL, (any_function)(math1)ceil);
    putfn(ansi, ANSI_COS, (any_function)(math1)cos);
    putfn(ansi, ANSI_EXP, (any_function)(math1)exp);
    putfn(ansi, ANSI_FABS, (any_function)(math1)fabs);
    putfn(ansi, ANSI_FLOOR, (any_function)(math1)floor);
    putfn(ansi, ANSI_FMOD, (any_function)(math2)fmod);
    putfn(ansi, ANSI_HYPOT, (any_function)(math2)hypot);
    putfn(ansi, ANSI_LOG, (any_function)(math1)log);
    putfn(ansi, ANSI_LOG10, (any_function)(math1)log10);
    putfn(ansi, ANSI_POW, (any_function)(math2)pow);
    putfn(ansi, ANSI_SIN, (any_function)(math1)sin);
    putfn(ansi, ANSI_SQRT, (any_function)(math1)sqrt);
    putfn(ansi, ANSI_TAN, (any_function)(math1)tan);
    putfn(ansi, ANSI_SPRINTF, (any_function)(sprintf_fn)sprintf);
    putfn(ansi, ANSI_STRCPY, (any_function)(strcpy_fn)strcpy);
    putfn(ansi, ANSI_ASIN, (any_function)(math1)asin);
    putfn(ansi, ANSI_ACOS, (any_function)(math1)acos);
}

/* A fresh in_data as this host hands it to every command. */
static void build_in_data(uint8_t* in, host* h, uint8_t* utils) {
    memset(in, 0, IN_SIZE);
    uint8_t* inter = in + IN_INTER;
    putfn(inter, INTER_CHECKOUT_PARAM, (any_function)checkout_param);
    putfn(inter, INTER_CHECKIN_PARAM, (any_function)checkin_param);
    putfn(inter, INTER_ADD_PARAM, (any_function)add_param);
    putfn(inter, INTER_ABORT, (any_function)abort_check);
    putfn(inter, INTER_PROGRESS, (any_function)progress);
    putfn(inter, INTER_REGISTER_UI, (any_function)invalid_callback);
    putfn(inter, INTER_CHECKOUT_LAYER_AUDIO, (any_function)invalid_callback);
    putfn(inter, INTER_CHECKIN_LAYER_AUDIO, (any_function)invalid_callback);
    putfn(inter, INTER_GET_AUDIO_DATA, (any_function)invalid_callback);
    putptr(in, IN_UTILS, utils);
    putptr(in, IN_EFFECT_REF, h);
#if !LEGACY
    putptr(in, IN_PICA_BASIC, basic_suite);
#endif
    put32(in, IN_QUALITY, 1);
    put16(in, IN_VERSION_MAJOR, API_VERSION_MAJOR);
    put16(in, IN_VERSION_MINOR, API_VERSION_MINOR);
    put32(in, IN_SERIAL_NUM, 1);
    put32(in, IN_APPL_ID, ('H' << 24) | ('Z' << 16) | ('f' << 8) | 'h');
    put32(in, IN_WHAT_CPU, 0);
    put32(in, IN_CURRENT_TIME, 0);
    put32(in, IN_TIME_STEP, 1);
    put32(in, IN_TOTAL_TIME, 30);
    put32(in, IN_LOCAL_TIME_STEP, 1);
    put32(in, IN_TIME_SCALE, 30);
    put32(in, IN_FIELD, 0);              /* whole frames */
    put32(in, IN_SHUTTER_ANGLE, 0x8000); /* 180 degrees */
    put32(in, IN_OUTPUT_ORIGIN_X, 0);
    put32(in, IN_OUTPUT_ORIGIN_Y, 0);
    put32(in, IN_DOWNSAMPLE_X, 1);
    put32(in, IN_DOWNSAMPLE_X + 4, 1);
    put32(in, IN_DOWNSAMPLE_Y, 1);
    put32(in, IN_DOWNSAMPLE_Y + 4, 1);
    put32(in, IN_PIXEL_ASPECT_RATIO, 1);
    put32(in, IN_PIXEL_ASPECT_RATIO + 4, 1);
    put32(in, IN_IN_FLAGS, 0);
    put32(in, IN_PRE_EFFECT_ORIGIN_X, 0);
    put32(in, IN_PRE_EFFECT_ORIGIN_Y, 0);
    put32(in, IN_SHUTTER_PHASE, 0);
}

/* ---- The module ----------------------------------------------------------------------- */

typedef int32_t (*entry_point)(int32_t cmd, void* in_data, void* out_data, void** params, void* output, void* extra);

/* Reads a 32-bit little-endian value. */
static uint32_t le32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint32_t fourcc(const char* code) {
    /* The first character lands in the top byte, so "eVER" becomes 0x65564552. The casts to
       uint8_t come first so that a negative char can't smear its sign over the other bytes. */
    return (uint32_t)(uint8_t)code[0] << 24 | (uint32_t)(uint8_t)code[1] << 16 | (uint32_t)(uint8_t)code[2] << 8 |
           (uint32_t)(uint8_t)code[3];
}

/* One property of the module's PiPL: its data and length; NULL when absent or damaged. */
static const uint8_t* pipl_property(const uint8_t* pipl, size_t size, const char* key, uint32_t* length) {
    /* The fixed header takes 10 bytes, with the property count in its last four. */
    if (!pipl || size < 10) return NULL;
    uint32_t count = le32(pipl + 6);
    size_t at = 10;
    for (uint32_t n = 0; n < count; ++n) {
        /* at never exceeds size here, so the unsigned subtraction can't wrap. The checks further
           down keep that true for the next round. */
        if (size - at < 16) return NULL;
        /* A property starts with 16 bytes, of which the key at 4 and the length at 12 are used;
           its data follows directly. */
        uint32_t this_key = le32(pipl + at + 4), this_length = le32(pipl + at + 12);
        at += 16;
        if (this_length > size - at) return NULL;
        if (this_key == fourcc(key)) {
            *length = this_length;
            /* Points into the module's copy of the PiPL, so it is valid only until close_module.
               The length is written on this path alone. */
            return pipl + at;
        }
        /* Data is padded to a multiple of 4: a length of 5 advances by 8. */
        at += ((size_t)this_length + 3) / 4 * 4;
        if (at > size) return NULL;
    }
    return NULL;
}

typedef struct module {
    /* Kept even when opening fails later on, so close_module can release a library whose entry
       point was missing. */
    void* library;
    entry_point entry;
    uint8_t* pipl; /* a copy */
    size_t pipl_size;
} module;

#ifdef _WIN32
static int open_module(const char* path, module* m) {
    HMODULE library = LoadLibraryA(path);
    if (!library) {
        fprintf(stderr, "foreign host: %s cannot be loaded (error %lu)\n", path, (unsigned long)GetLastError());
        return 0;
    }
    m->library = library;
    HRSRC found = FindResourceA(library, MAKEINTRESOURCEA(16000), "PIPL");
    HGLOBAL loaded = found ? LoadResource(library, found) : NULL;
    const void* bytes = loaded ? LockResource(loaded) : NULL;
    /* The PiPL is copied into our own memory, so both platforms free it in the same way. Without
       one, m->pipl stays null and the name lookup below reports it. */
    if (bytes) {
        m->pipl_size = SizeofResource(library, found);
        m->pipl = (uint8_t*)malloc(m->pipl_size);
        if (m->pipl) memcpy(m->pipl, bytes, m->pipl_size);
    }
    /* The entry point is the one the PiPL names for this platform. */
    const char* key = LEGACY ? "wx86" : "8664";
    uint32_t length = 0;
    const uint8_t* name = pipl_property(m->pipl, m->pipl_size, key, &length);
    /* The name is used as a C string from here on, so a terminator must lie within the property's
       own length. */
    if (!name || length == 0 || memchr(name, 0, length) == NULL) {
        fprintf(stderr, "foreign host: %s: the PiPL names no %s entry point\n", path, key);
        return 0;
    }
    m->entry = (entry_point)(void (*)(void))GetProcAddress(library, (const char*)name);
    if (!m->entry) {
        fprintf(stderr, "foreign host: %s exports no \"%s\"\n", path, (const char*)name);
        return 0;
    }
    return 1;
}

static void close_module(module* m) {
    if (m->library) FreeLibrary((HMODULE)m->library);
    free(m->pipl);
}
#else
/* The ".pipl" section of the module file (a 64-bit ELF shared object). */
static void read_elf_pipl(const char* path, module* m) {
    FILE* f = fopen(path, "rb");
    /* Every failure in this function just leaves m->pipl null; global_setup then reports the
       properties it can't find. */
    if (!f) return;
    uint8_t* file = NULL;
    long size = 0;
    if (fseek(f, 0, SEEK_END) == 0 && (size = ftell(f)) > 0 && fseek(f, 0, SEEK_SET) == 0) {
        file = (uint8_t*)malloc((size_t)size);
        if (file && fread(file, 1, (size_t)size, f) != (size_t)size) {
            free(file);
            file = NULL;
        }
    }
    fclose(f);
    if (!file) return;
    Elf64_Ehdr eh;
    if ((size_t)size < sizeof eh) goto done;
    memcpy(&eh, file, sizeof eh);
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) goto done;
    /* The section table must lie within the file. Dividing the space that is left by the entry
       size avoids a multiplication that a damaged header could overflow. */
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum || eh.e_shoff > (uint64_t)size ||
        ((uint64_t)size - eh.e_shoff) / sizeof(Elf64_Shdr) < eh.e_shnum)
        goto done;
    Elf64_Shdr names;
    memcpy(&names, file + eh.e_shoff + (size_t)eh.e_shstrndx * sizeof names, sizeof names);
    if (names.sh_offset > (uint64_t)size || names.sh_size > (uint64_t)size - names.sh_offset) goto done;
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr s;
        memcpy(&s, file + eh.e_shoff + (size_t)i * sizeof s, sizeof s);
        /* sizeof ".pipl" is 6 and includes the terminator, so the comparison needs 6 readable
           bytes and matches the full name, not merely its beginning. */
        if (s.sh_name + sizeof ".pipl" > names.sh_size) continue;
        if (memcmp(file + names.sh_offset + s.sh_name, ".pipl", sizeof ".pipl") != 0) continue;
        if (s.sh_offset > (uint64_t)size || s.sh_size > (uint64_t)size - s.sh_offset) goto done;
        /* malloc(0) may return null; asking for one byte keeps an empty section apart from a
           failed allocation. */
        m->pipl = (uint8_t*)malloc(s.sh_size ? s.sh_size : 1);
        if (m->pipl) {
            memcpy(m->pipl, file + s.sh_offset, s.sh_size);
            m->pipl_size = s.sh_size;
        }
        break;
    }
done:
    free(file);
}

static int open_module(const char* path, module* m) {
    read_elf_pipl(path, m);
    /* A bare file name would make dlopen search the library path. */
    char* open_path = (char*)malloc(strlen(path) + 3);
    if (!open_path) return 0;
    /* The 3 extra bytes are the "./" and the terminator. A path that already has a slash is passed
       on unchanged. */
    snprintf(open_path, strlen(path) + 3, "%s%s", strchr(path, '/') ? "" : "./", path);
    /* RTLD_NOW makes an unresolved symbol fail here, with a message, and not in the middle of a
       render. RTLD_LOCAL keeps the module's names out of later symbol lookups. */
    m->library = dlopen(open_path, RTLD_NOW | RTLD_LOCAL);
    free(open_path);
    if (!m->library) {
        const char* why = dlerror();
        fprintf(stderr, "foreign host: %s cannot be loaded: %s\n", path, why ? why : "unknown reason");
        return 0;
    }
    /* The module's entry point shares its name with this program's own main, so it is looked up
       through the library's handle. */
    void* symbol = dlsym(m->library, "main");
    if (!symbol) {
        fprintf(stderr, "foreign host: %s exports no \"main\"\n", path);
        return 0;
    }
    /* Standard C defines no cast from an object pointer to a function pointer, so the bits are
       copied. */
    memcpy(&m->entry, &symbol, sizeof symbol);
    return 1;
}

static void close_module(module* m) {
    if (m->library) dlclose(m->library);
    free(m->pipl);
}
#endif

/* ---- Pictures -------------------------------------------------------------------------- */

typedef struct picture {
    int width, height;
    depth depth;
    uint8_t* pixels; /* width x height pixels of the depth, tightly packed */
} picture;

static size_t picture_bytes(const picture* p) { return (size_t)p->width * p->height * pixel_bytes_of(p->depth); }

static int read_picture(const char* path, picture* p) {
    FILE* f = fopen(path, "rb");
    if (!f) return 0;
    uint8_t header[12];
    int ok = fread(header, 1, sizeof header, f) == sizeof header && memcmp(header, "HZRW", 4) == 0;
    if (ok) {
        uint32_t w = le32(header + 4), h = le32(header + 8);
        ok = w >= 1 && h >= 1 && w <= 4096 && h <= 4096;
        if (ok) {
            p->width = (int)w;
            p->height = (int)h;
            p->depth = DEPTH_8;
            size_t bytes = picture_bytes(p);
            p->pixels = (uint8_t*)malloc(bytes);
            ok = p->pixels && fread(p->pixels, 1, bytes, f) == bytes && fgetc(f) == EOF;
        }
    }
    fclose(f);
    return ok;
}

/* Writes beside the output and renames, so a failed write leaves nothing under
 * its name. Deep pictures begin "HZ16" or "HZFL" and hold their channels as in
 * memory (little-endian). */
static int write_picture(const char* path, const picture* p) {
    const char* slash = strrchr(path, '/');
#ifdef _WIN32
    const char* backslash = strrchr(path, '\\');
    if (backslash && (!slash || backslash > slash)) slash = backslash;
    int pid = _getpid();
#else
    int pid = (int)getpid();
#endif
    size_t dir_length = slash ? (size_t)(slash - path) + 1 : 0;
    size_t room = strlen(path) + 40;
    char* partial = (char*)malloc(room);
    if (!partial) return 0;
    snprintf(partial, room, "%.*s.%s.%d.partial", (int)dir_length, path, path + dir_length, pid);
    FILE* f = fopen(partial, "wb");
    int ok = f != NULL;
    if (ok) {
        uint8_t header[12] = {'H', 'Z', 'R', 'W'};
        if (p->depth != DEPTH_8) memcpy(header, p->depth == DEPTH_16 ? "HZ16" : "HZFL", 4);
        for (int i = 0; i < 4; ++i) {
            header[4 + i] = (uint8_t)((uint32_t)p->width >> (8 * i));
            header[8 + i] = (uint8_t)((uint32_t)p->height >> (8 * i));
        }
        ok = fwrite(header, 1, sizeof header, f) == sizeof header;
        ok = ok && fwrite(p->pixels, 1, picture_bytes(p), f) == picture_bytes(p);
        ok = fclose(f) == 0 && ok;
    }
#ifdef _WIN32
    if (ok) remove(path); /* rename does not replace a file on Windows */
#endif
    ok = ok && rename(partial, path) == 0;
    if (!ok) remove(partial);
    free(partial);
    return ok;
}

/* ---- The commands ---------------------------------------------------------------------- */

static const char* kind_name(int32_t kind) {
    switch (kind) {
    case PARAM_LAYER: return "layer";
    case PARAM_SLIDER: return "slider";
    case PARAM_FIX_SLIDER: return "fix_slider";
    case PARAM_ANGLE: return "angle";
    case PARAM_CHECKBOX: return "checkbox";
    case PARAM_COLOR: return "color";
    case PARAM_POINT: return "point";
    case PARAM_POPUP: return "popup";
    default: return "unknown";
    }
}

/* The value of every parameter at render time: its declared default, point
 * defaults (percentages of the layer) turned into layer pixels as 16.16. */
static void default_value(uint8_t* p, int layer_width, int layer_height) {
    uint8_t* u = p + PD_U;
    switch (get32(p, PD_PARAM_TYPE)) {
    case PARAM_FIX_SLIDER: put32(u, FD_VALUE, get32(u, FD_DEPHAULT)); break;
    case PARAM_ANGLE: put32(u, AD_VALUE, get32(u, AD_DEPHAULT)); break;
    /* The default is a single signed byte while the value is an int32; reading four bytes would
       pick up whatever follows it. */
    case PARAM_CHECKBOX: put32(u, BD_VALUE, (signed char)u[BD_DEPHAULT]); break;
    case PARAM_COLOR: memcpy(u + CD_VALUE, u + CD_DEPHAULT, 4); break;
    case PARAM_POPUP: put32(u, PU_VALUE, get16(u, PU_DEPHAULT)); break;
    case PARAM_POINT:
        /* Half-way, 50 percent, is 3276800 in 16.16; on a layer 80 wide that becomes 3276800 x 80
           / 100 = 2621440, which is 40.0. The product is formed in double because wide layers
           would overflow 32 bits. */
        put32(u, TD_X_VALUE, (int32_t)llround((double)get32(u, TD_X_DEPHAULT) * layer_width / 100.0));
        put32(u, TD_Y_VALUE, (int32_t)llround((double)get32(u, TD_Y_DEPHAULT) * layer_height / 100.0));
        break;
    default: break;
    }
}

static int check_equal(const char* what, uint32_t got, uint32_t wanted) {
    if (got == wanted) return 1;
    fprintf(stderr, "foreign host: %s is 0x%08X, not 0x%08X\n", what, (unsigned)got, (unsigned)wanted);
    return 0;
}

static int global_setup(module* m, host* h, uint8_t* utils) {
    uint8_t in[IN_SIZE], out[OUT_SIZE];
    void* layer = calloc(1, PD_SIZE);
    void* params[1] = {layer};
    if (!layer) return EXIT_INTERNAL;
    build_in_data(in, h, utils);
    memset(out, 0, OUT_SIZE);
    int32_t err = m->entry(CMD_GLOBAL_SETUP, in, out, params, NULL, NULL);
    free(layer);
    if (err != ERR_NONE) {
        fprintf(stderr, "foreign host: global setup failed with error %d\n", (int)err);
        return EXIT_MODULE;
    }
    uint32_t version = (uint32_t)get32(out, OUT_MY_VERSION), flags = (uint32_t)get32(out, OUT_OUT_FLAGS);
    uint32_t flags2 = (uint32_t)get32(out, OUT_OUT_FLAGS2);
    printf("global setup: my_version 0x%08X, out_flags 0x%08X, out_flags2 0x%08X\n", (unsigned)version, (unsigned)flags,
           (unsigned)flags2);
    int ok = check_equal("my_version", version, EXPECTED_VERSION) &
             check_equal("out_flags", flags, EXPECTED_OUT_FLAGS) &
             check_equal("out_flags2", flags2, EXPECTED_OUT_FLAGS2);
    /* What the module answers must agree with what its PiPL says. */
    uint32_t length = 0;
    const uint8_t* value;
    if ((value = pipl_property(m->pipl, m->pipl_size, "eSVR", &length)) && length >= 4)
        printf("pipl: API version %u.%u\n", (unsigned)(value[0] | value[1] << 8), (unsigned)(value[2] | value[3] << 8));
    if ((value = pipl_property(m->pipl, m->pipl_size, "eVER", &length)) && length >= 4) {
        ok &= check_equal("my_version against the PiPL's eVER", version, le32(value));
    } else {
        fprintf(stderr, "foreign host: the module's PiPL has no eVER\n");
        ok = 0;
    }
    if ((value = pipl_property(m->pipl, m->pipl_size, "eGLO", &length)) && length >= 4) {
        ok &= check_equal("out_flags against the PiPL's eGLO", flags, le32(value));
    } else {
        fprintf(stderr, "foreign host: the module's PiPL has no eGLO\n");
        ok = 0;
    }
    /* The second set is in the PiPL exactly when the module reports one. */
    if ((value = pipl_property(m->pipl, m->pipl_size, "eGL2", &length)) && length >= 4) {
        ok &= check_equal("out_flags2 against the PiPL's eGL2", flags2, le32(value));
    } else if (flags2 != 0) {
        fprintf(stderr, "foreign host: the module reports out_flags2 but its PiPL has no eGL2\n");
        ok = 0;
    }
    return ok ? EXIT_DONE : EXIT_MODULE;
}

static int params_setup(module* m, host* h, uint8_t* utils) {
    uint8_t in[IN_SIZE], out[OUT_SIZE];
    void* layer = calloc(1, PD_SIZE);
    void* params[1] = {layer};
    if (!layer) return EXIT_INTERNAL;
    build_in_data(in, h, utils);
    memset(out, 0, OUT_SIZE);
    int32_t err = m->entry(CMD_PARAMS_SETUP, in, out, params, NULL, NULL);
    free(layer);
    if (err != ERR_NONE) {
        fprintf(stderr, "foreign host: parameter setup failed with error %d\n", (int)err);
        return EXIT_MODULE;
    }
    for (int i = 0; i < h->num_declared; ++i) {
        const uint8_t* def = h->declared + (size_t)i * PD_SIZE;
        char name[PD_NAME_SIZE + 1];
        /* The name field has a fixed size and need not be terminated, so it is copied into a
           buffer one byte longer before printing. */
        memcpy(name, def + PD_NAME, PD_NAME_SIZE);
        name[PD_NAME_SIZE] = '\0';
        int32_t kind = get32(def, PD_PARAM_TYPE);
        /* Numbered from 1, since index 0 belongs to the input layer. */
        printf("param %d %d %s \"%s\"\n", i + 1, (int)kind, kind_name(kind), name);
    }
    int32_t num_params = get32(out, OUT_NUM_PARAMS);
    printf("num_params %d\n", (int)num_params);
    /* The module's count includes the input layer: three declarations must be answered with 4. */
    if (num_params != h->num_declared + 1) {
        fprintf(stderr, "foreign host: num_params is %d after %d declarations\n", (int)num_params, h->num_declared);
        return EXIT_MODULE;
    }
    return EXIT_DONE;
}

/* The render's worlds, records and parameter values: the input layer at its
 * depth (as params[0] and as the layer world), the output, and each
 * declaration with its default as the value. */
typedef struct render_state {
    int width, height, rowbytes, count;
    uint8_t *in_pixels, *out_pixels, *in_record, *out_record;
    void** params;
} render_state;

static void free_render_state(host* h, render_state* r) {
    free(r->params);
    free(h->values);
    h->values = NULL;
    free(r->in_record);
    free(r->out_record);
    free(r->out_pixels);
    free(r->in_pixels);
}

/* An 8-bit level at the depth, as the host converts it. */
static void level_at_depth(uint8_t level, depth d, uint8_t* out) {
    if (d == DEPTH_8) {
        *out = level;
    } else if (d == DEPTH_16) {
        uint16_t v = (uint16_t)((level * 32768 + 128) / 255);
        memcpy(out, &v, 2);
    } else {
        float v = (float)level / 255.0f;
        memcpy(out, &v, 4);
    }
}

static int prepare_render(host* h, const picture* input, depth d, render_state* r) {
    const int bytes = pixel_bytes_of(d), channel_bytes = bytes / 4;
    r->width = input->width;
    r->height = input->height;
    r->rowbytes = r->width * bytes + ROW_PADDING;
    r->count = h->num_declared + 1;
    r->in_pixels = (uint8_t*)calloc((size_t)r->rowbytes * r->height, 1);
    r->out_pixels = (uint8_t*)calloc((size_t)r->rowbytes * r->height, 1);
    r->in_record = (uint8_t*)calloc(1, LD_SIZE);
    r->out_record = (uint8_t*)calloc(1, LD_SIZE);
    h->values = (uint8_t*)calloc((size_t)r->count, PD_SIZE);
    r->params = (void**)calloc((size_t)r->count, sizeof(void*));
    if (!r->in_pixels || !r->out_pixels || !r->in_record || !r->out_record || !h->values || !r->params) return 0;
    for (int y = 0; y < r->height; ++y)
        for (int x = 0; x < r->width * 4; ++x)
            level_at_depth(input->pixels[(size_t)y * r->width * 4 + x], d,
                           r->in_pixels + (size_t)y * r->rowbytes + (size_t)x * channel_bytes);
    const int deep = d == DEPTH_16 ? WORLD_DEEP : 0;
    put32(h->values, PD_PARAM_TYPE, PARAM_LAYER);
    describe_world(h->values + PD_U, r->in_pixels, r->width, r->height, r->rowbytes, deep);
    for (int i = 1; i < r->count; ++i) {
        memcpy(h->values + (size_t)i * PD_SIZE, h->declared + (size_t)(i - 1) * PD_SIZE, PD_SIZE);
        default_value(h->values + (size_t)i * PD_SIZE, r->width, r->height);
    }
    for (int i = 0; i < r->count; ++i) r->params[i] = h->values + (size_t)i * PD_SIZE;
    describe_world(r->in_record, r->in_pixels, r->width, r->height, r->rowbytes, deep);
    describe_world(r->out_record, r->out_pixels, r->width, r->height, r->rowbytes, WORLD_WRITEABLE | deep);
    return 1;
}

static void render_in_data(uint8_t* in, host* h, uint8_t* utils, const render_state* r, int quality) {
    build_in_data(in, h, utils);
    put32(in, IN_QUALITY, quality);
    put32(in, IN_WIDTH, r->width);
    put32(in, IN_HEIGHT, r->height);
    box whole = {0, 0, r->width, r->height};
    put_rect(in, IN_EXTENT_HINT, whole);
    put32(in, IN_NUM_PARAMS, r->count);
}

/* What every render must leave: no world undisposed, the output record where
 * it was; then the output's pixels, tightly packed. */
static int finish_render(host* h, const render_state* r, depth d, int result, picture* output) {
    if (h->num_live != 0) {
        fprintf(stderr, "foreign host: the render left %d worlds undisposed\n", h->num_live);
        result = EXIT_MODULE;
        for (int i = 0; i < h->num_live; ++i) free(h->live[i]);
        h->num_live = 0;
    }
    /* The module must not have moved the output elsewhere. */
    if (getptr(r->out_record, LD_DATA) != r->out_pixels || get32(r->out_record, LD_ROWBYTES) != r->rowbytes) {
        fprintf(stderr, "foreign host: the output world record was changed\n");
        result = EXIT_MODULE;
    }
    const size_t row = (size_t)r->width * pixel_bytes_of(d);
    output->width = r->width;
    output->height = r->height;
    output->depth = d;
    output->pixels = (uint8_t*)malloc(row * r->height);
    if (!output->pixels) return EXIT_INTERNAL;
    for (int y = 0; y < r->height; ++y) memcpy(output->pixels + row * y, r->out_pixels + (size_t)y * r->rowbytes, row);
    return result;
}

static int render(module* m, host* h, uint8_t* utils, const picture* input, int quality, picture* output) {
    render_state r;
    memset(&r, 0, sizeof r);
    int result = EXIT_DONE;
    if (!prepare_render(h, input, DEPTH_8, &r)) {
        free_render_state(h, &r);
        return EXIT_INTERNAL;
    }
    void** params = r.params;
    uint8_t* out_record = r.out_record;
    uint8_t in[IN_SIZE], out[OUT_SIZE];
    render_in_data(in, h, utils, &r, quality);
    memset(out, 0, OUT_SIZE);
    int made_before = h->worlds_made, progress_before = h->progress_calls;
    int32_t err = m->entry(CMD_RENDER, in, out, params, out_record, NULL);
    printf("render (%s quality): error %d, %d worlds made, %d left undisposed, %d progress calls\n",
           quality ? "high" : "low", (int)err, h->worlds_made - made_before, h->num_live,
           h->progress_calls - progress_before);
    if (err != ERR_NONE) {
        char message[OUT_RETURN_MSG_SIZE + 1];
        memcpy(message, out + OUT_RETURN_MSG, OUT_RETURN_MSG_SIZE);
        message[OUT_RETURN_MSG_SIZE] = '\0';
        fprintf(stderr, "foreign host: the render failed with error %d (\"%s\")\n", (int)err, message);
        result = EXIT_MODULE;
    }
    result = finish_render(h, &r, DEPTH_8, result, output);
    free_render_state(h, &r);
    return result;
}

#if !LEGACY
static int bits_of_depth(depth d) { return d == DEPTH_8 ? 8 : (d == DEPTH_16 ? 16 : 32); }

static const char* depth_name(depth d) { return d == DEPTH_8 ? "8-bit" : (d == DEPTH_16 ? "16-bit" : "float"); }

/* SMART_PRE_RENDER then SMART_RENDER at a depth: the module checks out the
 * whole layer, then its pixels, the output and the parameters. */
static int32_t pre_render_then_render(module* m, host* h, uint8_t* in, uint8_t* out, const render_state* r, depth d) {
    uint8_t request[REQ_SIZE], pre_in[PRE_IN_SIZE], pre_out[PRE_OUT_SIZE], pre_cb[PRE_CB_SIZE];
    uint8_t pre_extra[PRE_EXTRA_SIZE], smart_in[SMART_IN_SIZE], smart_cb[SMART_CB_SIZE], smart_extra[SMART_EXTRA_SIZE];
    box whole = {0, 0, r->width, r->height};
    memset(request, 0, sizeof request);
    put_rect(request, REQ_RECT, whole);
    put32(request, REQ_FIELD, 0);
    put32(request, REQ_CHANNEL_MASK, CHANNEL_MASK_ARGB);
    memset(pre_in, 0, sizeof pre_in);
    memcpy(pre_in + PRE_IN_REQUEST, request, REQ_SIZE);
    put16(pre_in, PRE_IN_BITDEPTH, (int16_t)bits_of_depth(d));
    memset(pre_out, 0, sizeof pre_out);
    putfn(pre_cb, PRE_CB_CHECKOUT_LAYER, (any_function)checkout_layer);
    putfn(pre_cb, PRE_CB_GUID_MIX_IN, (any_function)guid_mix_in);
    putptr(pre_extra, PRE_EXTRA_INPUT, pre_in);
    putptr(pre_extra, PRE_EXTRA_OUTPUT, pre_out);
    putptr(pre_extra, PRE_EXTRA_CB, pre_cb);
    int32_t err = m->entry(CMD_SMART_PRE_RENDER, in, out, NULL, NULL, pre_extra);
    box result = get_rect(pre_out, PRE_OUT_RESULT_RECT), most = get_rect(pre_out, PRE_OUT_MAX_RESULT_RECT);
    printf("smart pre-render (%s): error %d, %d layer checkouts, result %d %d %d %d, max %d %d %d %d, flags %d\n",
           depth_name(d), (int)err, h->layer_checkouts, result.left, result.top, result.right, result.bottom, most.left,
           most.top, most.right, most.bottom, (int)get16(pre_out, PRE_OUT_FLAGS));
    if (err != ERR_NONE) return err;
    if (h->layer_checkouts != 1) {
        fprintf(stderr, "foreign host: pre-render checked out the layer %d times\n", h->layer_checkouts);
        return ERR_BAD_CALLBACK_PARAM;
    }

    memset(smart_in, 0, sizeof smart_in);
    memcpy(smart_in + SMART_IN_REQUEST, request, REQ_SIZE);
    put16(smart_in, SMART_IN_BITDEPTH, (int16_t)bits_of_depth(d));
    void* pre_render_data = getptr(pre_out, PRE_OUT_DATA);
    putptr(smart_in, SMART_IN_PRE_RENDER_DATA, pre_render_data);
    putfn(smart_cb, SMART_CB_CHECKOUT_LAYER_PIXELS, (any_function)checkout_layer_pixels);
    putfn(smart_cb, SMART_CB_CHECKIN_LAYER_PIXELS, (any_function)checkin_layer_pixels);
    putfn(smart_cb, SMART_CB_CHECKOUT_OUTPUT, (any_function)checkout_output);
    putptr(smart_extra, SMART_EXTRA_INPUT, smart_in);
    putptr(smart_extra, SMART_EXTRA_CB, smart_cb);
    err = m->entry(CMD_SMART_RENDER, in, out, NULL, NULL, smart_extra);
    /* The host owns the pre-render data once pre-render returns. */
    if (pre_render_data) {
        void (*dispose)(void*) = NULL;
        void* slot = getptr(pre_out, PRE_OUT_DELETE_DATA);
        memcpy(&dispose, &slot, sizeof dispose);
        if (dispose) dispose(pre_render_data);
        else free(pre_render_data);
    }
    if (err == ERR_NONE && (h->pixel_checkouts != 1 || h->output_checkouts < 1)) {
        fprintf(stderr, "foreign host: the render checked out the layer's pixels %d times and the output %d times\n",
                h->pixel_checkouts, h->output_checkouts);
        return ERR_BAD_CALLBACK_PARAM;
    }
    return err;
}

static int smart_render(module* m, host* h, uint8_t* utils, const picture* input, int quality, depth d,
                        picture* output) {
    render_state r;
    memset(&r, 0, sizeof r);
    if (!prepare_render(h, input, d, &r)) {
        free_render_state(h, &r);
        return EXIT_INTERNAL;
    }
    h->smart_depth = d;
    h->smart_input = r.in_record;
    h->smart_output = r.out_record;
    h->checkout_id = -1;
    h->layer_checkouts = h->pixel_checkouts = h->output_checkouts = 0;
    uint8_t in[IN_SIZE], out[OUT_SIZE];
    render_in_data(in, h, utils, &r, quality);
    memset(out, 0, OUT_SIZE);
    int made_before = h->worlds_made;
    int32_t err = pre_render_then_render(m, h, in, out, &r, d);
    printf("smart render (%s, %s quality): error %d, %d worlds made, %d left undisposed\n", depth_name(d),
           quality ? "high" : "low", (int)err, h->worlds_made - made_before, h->num_live);
    int result = EXIT_DONE;
    if (err != ERR_NONE) {
        fprintf(stderr, "foreign host: the smart render failed with error %d\n", (int)err);
        result = EXIT_MODULE;
    }
    result = finish_render(h, &r, d, result, output);
    h->smart_input = h->smart_output = NULL;
    free_render_state(h, &r);
    return result;
}
#else
/* The legacy modules do not declare SmartFX: sent its pre-render anyway, a
 * module refuses it or does nothing, and writes nothing into its records. */
static int smart_refused(module* m, host* h, uint8_t* utils) {
    uint8_t in[IN_SIZE], out[OUT_SIZE], extra[64], untouched[64];
    build_in_data(in, h, utils);
    memset(out, 0, OUT_SIZE);
    memset(extra, 0, sizeof extra);
    memcpy(untouched, extra, sizeof extra);
    int32_t err = m->entry(CMD_SMART_PRE_RENDER, in, out, NULL, NULL, extra);
    if (err != ERR_NONE) printf("smart pre-render: refused with error %d\n", (int)err);
    else printf("smart pre-render: ignored\n");
    if (memcmp(extra, untouched, sizeof extra) != 0 || h->num_live != 0) {
        fprintf(stderr, "foreign host: a module without SmartFX answered its pre-render\n");
        return EXIT_MODULE;
    }
    return EXIT_DONE;
}
#endif

static int usage(void) {
    fprintf(stderr, "usage: foreign_host MODULE INPUT [--low OUTPUT] [--high OUTPUT] [--smart 8|16|float]\n");
    return EXIT_USAGE;
}

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const char* module_path = argv[1];
    const char* input_path = argv[2];
    const char* outputs[2] = {NULL, NULL}; /* by quality: low, high */
    int smart = 0;
    depth smart_depth = DEPTH_8;
    for (int i = 3; i < argc; i += 2) {
        if (i + 1 >= argc) return usage();
        if (strcmp(argv[i], "--low") == 0) outputs[0] = argv[i + 1];
        else if (strcmp(argv[i], "--high") == 0) outputs[1] = argv[i + 1];
        else if (strcmp(argv[i], "--smart") == 0) {
            smart = 1;
            if (strcmp(argv[i + 1], "8") == 0) smart_depth = DEPTH_8;
            else if (strcmp(argv[i + 1], "16") == 0) smart_depth = DEPTH_16;
            else if (strcmp(argv[i + 1], "float") == 0) smart_depth = DEPTH_FLOAT;
            else return usage();
        } else return usage();
    }
#if LEGACY
    /* Legacy modules have no SmartFX to render through: only their refusal is checked. */
    if (smart && (outputs[0] || outputs[1])) return usage();
    (void)smart_depth;
#endif
    setvbuf(stdout, NULL, _IONBF, 0); /* what was printed survives a crash */
    printf("foreign host: %s layout, API version %d.%d\n", LEGACY ? "legacy 32-bit" : "current 64-bit",
           API_VERSION_MAJOR, API_VERSION_MINOR);

    picture input = {0, 0, DEPTH_8, NULL};
    if (!read_picture(input_path, &input)) {
        fprintf(stderr, "foreign host: %s is not a picture file\n", input_path);
        free(input.pixels);
        return EXIT_INPUT;
    }
    uint8_t* utils = (uint8_t*)malloc(UTIL_SIZE);
    host h;
    memset(&h, 0, sizeof h);
    module m = {NULL, NULL, NULL, 0};
    int result = utils ? EXIT_DONE : EXIT_INTERNAL;
    if (result == EXIT_DONE) build_utils(utils);
#if !LEGACY
    build_suites(&h);
#endif
    if (result == EXIT_DONE && !open_module(module_path, &m)) result = EXIT_MODULE;
    if (result == EXIT_DONE) result = global_setup(&m, &h, utils);
    if (result == EXIT_DONE) result = params_setup(&m, &h, utils);
#if LEGACY
    if (result == EXIT_DONE && smart) result = smart_refused(&m, &h, utils);
#endif
    for (int quality = 0; quality < 2 && result == EXIT_DONE; ++quality) {
        if (!outputs[quality]) continue;
        picture output = {0, 0, DEPTH_8, NULL};
#if !LEGACY
        if (smart) result = smart_render(&m, &h, utils, &input, quality, smart_depth, &output);
        else
#endif
            result = render(&m, &h, utils, &input, quality, &output);
        if (result == EXIT_DONE && !write_picture(outputs[quality], &output)) {
            fprintf(stderr, "foreign host: %s cannot be written\n", outputs[quality]);
            result = EXIT_OUTPUT;
        }
        free(output.pixels);
    }
    if (result != EXIT_INTERNAL && m.entry) {
        uint8_t in[IN_SIZE], out[OUT_SIZE];
        build_in_data(in, &h, utils);
        memset(out, 0, OUT_SIZE);
        static uint8_t layer[PD_SIZE];
        void* params[1] = {layer};
        m.entry(CMD_GLOBAL_SETDOWN, in, out, params, NULL, NULL);
    }
    close_module(&m);
    free(h.declared);
    free(h.live);
    free(h.live_depth);
    free(utils);
    free(input.pixels);
    return result;
}
