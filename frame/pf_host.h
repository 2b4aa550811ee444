/* Host interface: the records, commands, error codes and callback tables
 * through which an effect module talks to its compositing host.
 *
 * These are Hazmora's own declarations of the classic PF effect API's binary
 * interface, under its names, so that effect code reads like any plug-in of
 * that API and the modules run in the real host. Two generations of the
 * records exist, and a module meets exactly one of them:
 *
 *   - the legacy generation (API versions 11.x and 12.x), which every 32-bit Windows host
 *     hands a module: records packed to 2 bytes, 16-bit rectangles and points,
 *     a `qd_globals` slot in in_data, two extra utility slots;
 *   - the current generation (API version 13 and later, 64-bit hosts only): natural
 *     packing, 32-bit rectangles and points in the order left, top, right,
 *     bottom (h, v), a longer world record.
 *
 * The 32-bit Windows modules are built for the legacy generation; the 64-bit
 * Windows modules and the Linux modules for the current one. Every record is
 * declared at its full size, reserved space included, and every callback
 * table complete in the host's order; pf_layout_checks.h holds the offsets
 * and sizes of every field, checked at compile time.
 *
 * Plain C so that any host, in any language, can share the layout. */
#ifndef HAZMORA_PF_HOST_H
#define HAZMORA_PF_HOST_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define PF_LEGACY_RECORDS 1 /* the legacy generation of 32-bit hosts */
#else
#define PF_LEGACY_RECORDS 0 /* the current generation of 64-bit hosts */
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if PF_LEGACY_RECORDS
#pragma pack(push, 2)
#else
#pragma pack(push, 8)
#endif

typedef int32_t PF_Err;
typedef int32_t PF_Fixed; /* 16.16: 65536 is 1.0 */
typedef int32_t PF_ParamIndex;
typedef int32_t PF_ParamType;
typedef int32_t PF_Cmd;
typedef int32_t PF_Quality;
typedef int32_t PF_Field;
typedef char PF_Boolean;
typedef void** PF_Handle;
typedef struct PF_HostContext* PF_ProgPtr; /* the host's per-call reference, opaque to a module */

/* The API version a host announces in in_data and a module declares in its
 * PiPL: the generation whose records they exchange. */
#if PF_LEGACY_RECORDS
enum { PF_SPEC_VERSION_MAJOR = 11, PF_SPEC_VERSION_MINOR = 0 };
#else
enum { PF_SPEC_VERSION_MAJOR = 13, PF_SPEC_VERSION_MINOR = 28 };
#endif

/* Errors. 0 is success; the host's codes are returned up unchanged. */
enum {
    PF_Err_NONE = 0,
    PF_Err_OUT_OF_MEMORY = 4,
    PF_FIRST_ERR = 512,
    PF_Err_INTERNAL_STRUCT_DAMAGED = 512,
    PF_Err_INVALID_INDEX = 513,
    PF_Err_UNRECOGNIZED_PARAM_TYPE = 514,
    PF_Err_INVALID_CALLBACK = 515,
    PF_Err_BAD_CALLBACK_PARAM = 516,
    PF_Interrupt_CANCEL = 517,
    PF_Err_CANNOT_PARSE_KEYFRAME_TEXT = 518
};

/* Commands; the numbering is frozen. */
enum {
    PF_Cmd_ABOUT = 0,
    PF_Cmd_GLOBAL_SETUP = 1,
    PF_Cmd_UNUSED_0 = 2,
    PF_Cmd_GLOBAL_SETDOWN = 3,
    PF_Cmd_PARAMS_SETUP = 4,
    PF_Cmd_SEQUENCE_SETUP = 5,
    PF_Cmd_SEQUENCE_RESETUP = 6,
    PF_Cmd_SEQUENCE_FLATTEN = 7,
    PF_Cmd_SEQUENCE_SETDOWN = 8,
    PF_Cmd_DO_DIALOG = 9,
    PF_Cmd_FRAME_SETUP = 10,
    PF_Cmd_RENDER = 11,
    PF_Cmd_FRAME_SETDOWN = 12,
    PF_Cmd_USER_CHANGED_PARAM = 13,
    PF_Cmd_UPDATE_PARAMS_UI = 14,
    PF_Cmd_EVENT = 15,
    PF_Cmd_GET_EXTERNAL_DEPENDENCIES = 16,
    PF_Cmd_COMPLETELY_GENERAL = 17,
    PF_Cmd_QUERY_DYNAMIC_FLAGS = 18,
    PF_Cmd_AUDIO_RENDER = 19,
    PF_Cmd_AUDIO_SETUP = 20,
    PF_Cmd_AUDIO_SETDOWN = 21,
    PF_Cmd_ARBITRARY_CALLBACK = 22
#if !PF_LEGACY_RECORDS
    ,
    PF_Cmd_SMART_PRE_RENDER = 23,
    PF_Cmd_SMART_RENDER = 24,
    PF_Cmd_GET_FLATTENED_SEQUENCE_DATA = 28,
    PF_Cmd_TRANSLATE_PARAMS_TO_PREFS = 29,
    PF_Cmd_SMART_RENDER_GPU = 31,
    PF_Cmd_GPU_DEVICE_SETUP = 32,
    PF_Cmd_GPU_DEVICE_SETDOWN = 33
#endif
};

/* Out flags reported at PF_Cmd_GLOBAL_SETUP (out_data's out_flags). */
enum {
    PF_OutFlag_KEEP_RESOURCE_OPEN = 1L << 0,
    PF_OutFlag_WIDE_TIME_INPUT = 1L << 1,
    PF_OutFlag_NON_PARAM_VARY = 1L << 2,
    PF_OutFlag_SEQUENCE_DATA_NEEDS_FLATTENING = 1L << 4,
    PF_OutFlag_I_DO_DIALOG = 1L << 5,
    PF_OutFlag_USE_OUTPUT_EXTENT = 1L << 6,
    PF_OutFlag_SEND_DO_DIALOG = 1L << 7,
    PF_OutFlag_DISPLAY_ERROR_MESSAGE = 1L << 8,
    PF_OutFlag_I_EXPAND_BUFFER = 1L << 9,
    PF_OutFlag_PIX_INDEPENDENT = 1L << 10,
    PF_OutFlag_I_WRITE_INPUT_BUFFER = 1L << 11,
    PF_OutFlag_I_SHRINK_BUFFER = 1L << 12,
    PF_OutFlag_WORKS_IN_PLACE = 1L << 13,
    PF_OutFlag_CUSTOM_UI = 1L << 15,
    PF_OutFlag_REFRESH_UI = 1L << 17,
    PF_OutFlag_NOP_RENDER = 1L << 18,
    PF_OutFlag_I_USE_SHUTTER_ANGLE = 1L << 19,
    PF_OutFlag_I_USE_AUDIO = 1L << 20,
    PF_OutFlag_I_AM_OBSOLETE = 1L << 21,
    PF_OutFlag_FORCE_RERENDER = 1L << 22,
    PF_OutFlag_PiPL_OVERRIDES_OUTDATA_OUTFLAGS = 1L << 23,
    PF_OutFlag_I_HAVE_EXTERNAL_DEPENDENCIES = 1L << 24,
    PF_OutFlag_DEEP_COLOR_AWARE = 1L << 25,
    PF_OutFlag_SEND_UPDATE_PARAMS_UI = 1L << 26
};

/* The second set of out flags (out_data's out_flags2). Bits 0 to 8 exist in
 * both generations; the rest only in the current one. */
enum {
    PF_OutFlag2_SUPPORTS_QUERY_DYNAMIC_FLAGS = 1L << 0,
    PF_OutFlag2_I_USE_3D_CAMERA = 1L << 1,
    PF_OutFlag2_I_USE_3D_LIGHTS = 1L << 2,
    PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG = 1L << 3,
    PF_OutFlag2_I_AM_THREADSAFE = 1L << 4, /* unused by hosts; not the many-threads flag */
    PF_OutFlag2_CAN_COMBINE_WITH_DESTINATION = 1L << 5,
    PF_OutFlag2_DOESNT_NEED_EMPTY_PIXELS = 1L << 6,
    PF_OutFlag2_REVEALS_ZERO_ALPHA = 1L << 7,
    PF_OutFlag2_PRESERVES_FULLY_OPAQUE_PIXELS = 1L << 8
#if !PF_LEGACY_RECORDS
    ,
    PF_OutFlag2_SUPPORTS_SMART_RENDER = 1L << 10,
    PF_OutFlag2_FLOAT_COLOR_AWARE = 1L << 12,
    PF_OutFlag2_I_USE_COLORSPACE_ENUMERATION = 1L << 13,
    PF_OutFlag2_I_AM_DEPRECATED = 1L << 14,
    PF_OutFlag2_AUTOMATIC_WIDE_TIME_INPUT = 1L << 17,
    PF_OutFlag2_I_USE_TIMECODE = 1L << 18,
    PF_OutFlag2_DEPENDS_ON_UNREFERENCED_MASKS = 1L << 19,
    PF_OutFlag2_OUTPUT_IS_WATERMARKED = 1L << 20,
    PF_OutFlag2_I_MIX_GUID_DEPENDENCIES = 1L << 21,
    PF_OutFlag2_SUPPORTS_GET_FLATTENED_SEQUENCE_DATA = 1L << 23,
    PF_OutFlag2_SUPPORTS_GPU_RENDER_F32 = 1L << 25,
    PF_OutFlag2_SUPPORTS_THREADED_RENDERING = 1L << 27,
    PF_OutFlag2_MUTABLE_RENDER_SEQUENCE_DATA_SLOWER = 1L << 28
#endif
};

/* Parameter kinds. */
enum {
    PF_Param_RESERVED = -1,
    PF_Param_LAYER = 0,
    PF_Param_SLIDER = 1,
    PF_Param_FIX_SLIDER = 2,
    PF_Param_ANGLE = 3,
    PF_Param_CHECKBOX = 4,
    PF_Param_COLOR = 5,
    PF_Param_POINT = 6,
    PF_Param_POPUP = 7,
    PF_Param_CUSTOM = 8,
    PF_Param_NO_DATA = 9,
    PF_Param_FLOAT_SLIDER = 10,
    PF_Param_ARBITRARY_DATA = 11,
    PF_Param_PATH = 12,
    PF_Param_GROUP_START = 13,
    PF_Param_GROUP_END = 14,
    PF_Param_BUTTON = 15
};

enum { PF_Quality_DRAWING_AUDIO = -1, PF_Quality_LO = 0, PF_Quality_HI = 1 };
enum { PF_Field_FRAME = 0, PF_Field_UPPER = 1, PF_Field_LOWER = 2 };
enum { PF_MF_Alpha_PREMUL = 0, PF_MF_Alpha_STRAIGHT = 1 };
enum { PF_WorldFlag_DEEP = 1, PF_WorldFlag_WRITEABLE = 2 };
enum { PF_NewWorldFlag_NONE = 0, PF_NewWorldFlag_CLEAR_PIXELS = 1, PF_NewWorldFlag_DEEP_PIXELS = 2 };
enum { PF_PlatData_MAIN_WND = 0, PF_PlatData_RES_DLLINSTANCE = 4 };
enum { PF_LayerDefault_MYSELF = -1, PF_LayerDefault_NONE = 0 };
enum { PF_ValueDisplayFlag_NONE = 0, PF_ValueDisplayFlag_PERCENT = 1, PF_ValueDisplayFlag_PIXEL = 2 };
enum {
    PF_MAX_EFFECT_MSG_LEN = 255,
    PF_MAX_EFFECT_NAME_LEN = 31,
    PF_MAX_PARAM_NAME_LEN = 31,
    PF_MAX_PARAM_VALUE_LEN = 31,
    PF_MAX_PARAM_DESCRIPTION_LEN = 31
};

/* Kernel flags of PF_GAUSSIAN_KERNEL and PF_CONVOLVE. Our host accepts the
 * two-dimensional, normalised, clamped kernel of 32-bit integer entries
 * (flags 2), the one Hazmora's blurs ask for. */
enum {
    PF_KernelFlag_2D = 0,
    PF_KernelFlag_1D = 1,
    PF_KernelFlag_UNNORMALIZED = 0,
    PF_KernelFlag_NORMALIZED = 2,
    PF_KernelFlag_CLAMP = 0,
    PF_KernelFlag_NO_CLAMP = 4,
    PF_KernelFlag_USE_LONG = 0,
    PF_KernelFlag_USE_CHAR = 8,
    PF_KernelFlag_USE_FIXED = 16,
    PF_KernelFlag_HORIZONTAL = 0,
    PF_KernelFlag_VERTICAL = 32,
    PF_KernelFlag_TRANSPARENT_BORDERS = 0,
    PF_KernelFlag_REPLICATE_BORDERS = 64,
    PF_KernelFlag_STRAIGHT_CONVOLVE = 0,
    PF_KernelFlag_ALPHA_WEIGHT_CONVOLVE = 128
};

/* Memory order alpha, red, green, blue. */
typedef struct PF_Pixel {
    uint8_t alpha;
    uint8_t red;
    uint8_t green;
    uint8_t blue;
} PF_Pixel;
typedef PF_Pixel PF_Pixel8;
typedef PF_Pixel* PF_PixelPtr;

/* A 16-bit pixel: channels run from 0 to PF_MAX_CHAN16, 32768, not 65535. */
typedef struct PF_Pixel16 {
    uint16_t alpha;
    uint16_t red;
    uint16_t green;
    uint16_t blue;
} PF_Pixel16;

/* A float pixel: 1.0 is white; values beyond 0 and 1 are kept. */
typedef struct PF_PixelFloat {
    float alpha;
    float red;
    float green;
    float blue;
} PF_PixelFloat;
typedef PF_PixelFloat PF_Pixel32;

enum { PF_MAX_CHAN8 = 255, PF_HALF_CHAN8 = 128, PF_MAX_CHAN16 = 32768, PF_HALF_CHAN16 = 16384 };

/* right and bottom are exclusive. The legacy rectangle is four 16-bit values
 * top, left, bottom, right; the current one four 32-bit values left, top,
 * right, bottom. Code names the fields and never fills one by position. */
#if PF_LEGACY_RECORDS
typedef int16_t PF_RectCoord;
typedef struct PF_Rect {
    int16_t top;
    int16_t left;
    int16_t bottom;
    int16_t right;
} PF_Rect;
typedef struct PF_Point {
    int16_t v;
    int16_t h;
} PF_Point;
#else
typedef int32_t PF_RectCoord;
typedef struct PF_Rect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} PF_Rect;
typedef struct PF_Point {
    int32_t h;
    int32_t v;
} PF_Point;
#endif

typedef struct PF_RationalScale {
    int32_t num;
    uint32_t den;
} PF_RationalScale;

typedef struct PF_SpecVersion {
    int16_t major;
    int16_t minor;
} PF_SpecVersion;

typedef struct PF_SoundFormatInfo {
    double rateF;
    int16_t num_channels;
    int16_t format;
    int16_t sample_size;
} PF_SoundFormatInfo;

typedef struct PF_SoundWorld {
    PF_SoundFormatInfo fi;
    int32_t num_samples;
    void* dataP;
} PF_SoundWorld;

typedef struct PF_LayerDef {
    void* reserved0;
    void* reserved1;
    int32_t world_flags;
    PF_PixelPtr data; /* first pixel */
    int32_t rowbytes; /* bytes from one row to the next */
    int32_t width;
    int32_t height;
    PF_Rect extent_hint; /* the area the host wants rendered */
    void* platform_ref;
#if PF_LEGACY_RECORDS
    int32_t reserved[8];
#else
    int32_t reserved_long1;
    void* reserved_long4;
    PF_RationalScale pix_aspect_ratio;
    void* reserved_long2;
    int32_t origin_x;
    int32_t origin_y;
    int32_t reserved_long3;
#endif
    int32_t dephault; /* for layer parameters: PF_LayerDefault_MYSELF or _NONE */
} PF_LayerDef;
typedef PF_LayerDef PF_EffectWorld;
typedef PF_LayerDef PF_World;

/* Parameter definitions. */
typedef struct PF_SliderDef {
    int32_t value;
    char value_str[PF_MAX_PARAM_VALUE_LEN + 1];
    char value_desc[PF_MAX_PARAM_DESCRIPTION_LEN + 1];
    int32_t valid_min, valid_max;
    int32_t slider_min, slider_max;
    int32_t dephault;
} PF_SliderDef;

typedef struct PF_FixedSliderDef {
    PF_Fixed value;
    char value_str[PF_MAX_PARAM_VALUE_LEN + 1];
    char value_desc[PF_MAX_PARAM_DESCRIPTION_LEN + 1];
    PF_Fixed valid_min, valid_max;
    PF_Fixed slider_min, slider_max;
    PF_Fixed dephault;
    int16_t precision;
    int16_t display_flags;
} PF_FixedSliderDef;

typedef struct PF_FloatSliderDef {
    double value;
    double phase;
    char value_desc[PF_MAX_PARAM_DESCRIPTION_LEN + 1];
    float valid_min, valid_max;
    float slider_min, slider_max;
    float dephault;
    int16_t precision;
    int16_t display_flags;
    uint32_t fs_flags;
    float curve_tolerance;
#if !PF_LEGACY_RECORDS
    PF_Boolean useExponent;
    float exponent;
#endif
} PF_FloatSliderDef;

typedef struct PF_AngleDef {
    PF_Fixed value; /* degrees */
    PF_Fixed dephault;
#if !PF_LEGACY_RECORDS
    PF_Fixed valid_min, valid_max;
#endif
} PF_AngleDef;

typedef struct PF_CheckBoxDef {
    int32_t value;
    PF_Boolean dephault;
    char reserved;
    int16_t reserved1;
    union {
        const char* nameptr; /* label shown beside the box */
    } u;
} PF_CheckBoxDef;

typedef struct PF_ColorDef {
    PF_Pixel value;
    PF_Pixel dephault;
} PF_ColorDef;

typedef struct PF_PointDef {
    PF_Fixed x_value; /* layer pixels at render time and at checkout */
    PF_Fixed y_value;
    char reserved[3];
    PF_Boolean restrict_bounds;
    PF_Fixed x_dephault; /* percentages of the layer at declaration */
    PF_Fixed y_dephault;
} PF_PointDef;

typedef struct PF_PopupDef {
    int32_t value; /* 1-based */
    int16_t num_choices;
    int16_t dephault;
    union {
        const char* namesptr; /* choices separated by '|' */
    } u;
} PF_PopupDef;

typedef union PF_ParamDefUnion {
    PF_LayerDef ld;
    PF_SliderDef sd;
    PF_FixedSliderDef fd;
    PF_AngleDef ad;
    PF_CheckBoxDef bd;
    PF_ColorDef cd;
    PF_PointDef td;
    PF_PopupDef pd;
    PF_FloatSliderDef fs_d;
} PF_ParamDefUnion;

typedef struct PF_ParamDef {
    union {
        int32_t id;
        int32_t change_flags;
    } uu;
    int32_t ui_flags;
    int16_t ui_width;
    int16_t ui_height;
    PF_ParamType param_type;
    char name[PF_MAX_PARAM_NAME_LEN + 1];
    int32_t flags;
    int32_t unused;
    PF_ParamDefUnion u;
} PF_ParamDef;
typedef PF_ParamDef* PF_ParamDefPtr;
typedef PF_ParamDef** PF_ParamList;

/* How a sample is composited; part of the sampling block. */
typedef struct PF_CompositeMode {
    int32_t xfer;
    int32_t rand_seed;
    uint8_t opacity;
    PF_Boolean rgb_only;
    uint16_t opacitySu;
} PF_CompositeMode;

/* Sampling parameter block of PF_SUBPIXEL_SAMPLE: callers set `src` and the
 * radii and leave every other field zero. */
typedef struct PF_SampPB {
    PF_Fixed x_radius; /* raw 16.16 */
    PF_Fixed y_radius;
    PF_Fixed area;
    PF_EffectWorld* src;
    uint32_t samp_behave;
    int32_t allow_asynch;
    int32_t motion_blur;
    PF_CompositeMode comp_mode;
    void* mask0;
    void* fcm_table;
    void* fcd_table;
    int32_t reserved[8];
} PF_SampPB;

/* Interaction callbacks, embedded at the start of in_data. The audio and
 * custom-interface slots are never called by Hazmora's effects. */
typedef struct PF_InteractCallbacks {
    PF_Err (*checkout_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, int32_t what_time, int32_t time_step,
                             uint32_t time_scale, PF_ParamDef* param);
    PF_Err (*checkin_param)(PF_ProgPtr effect_ref, PF_ParamDef* param);
    PF_Err (*add_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDefPtr def);
    PF_Err (*abort)(PF_ProgPtr effect_ref);
    PF_Err (*progress)(PF_ProgPtr effect_ref, int32_t current, int32_t total);
    void* register_ui;
    void* checkout_layer_audio;
    void* checkin_layer_audio;
    void* get_audio_data;
    void* reserved_str[3];
    void* reserved[10];
} PF_InteractCallbacks;

/* The C library's functions through the host, with the C library's
 * signatures: sprintf and strcpy take no size, so callers check lengths. */
typedef struct PF_ANSICallbacks {
    double (*atan)(double);
    double (*atan2)(double y, double x);
    double (*ceil)(double);
    double (*cos)(double);
    double (*exp)(double);
    double (*fabs)(double);
    double (*floor)(double);
    double (*fmod)(double x, double y);
    double (*hypot)(double x, double y);
    double (*log)(double);
    double (*log10)(double);
    double (*pow)(double x, double y);
    double (*sin)(double);
    double (*sqrt)(double);
    double (*tan)(double);
    int (*sprintf)(char* dst, const char* format, ...);
    char* (*strcpy)(char* dst, const char* src);
    double (*asin)(double);
    double (*acos)(double);
    int32_t ansi_procs[1];
} PF_ANSICallbacks;

/* Colour conversions; never called by Hazmora's effects. */
typedef struct PF_ColorCallbacks {
    void* RGBtoHLS;
    void* HLStoRGB;
    void* RGBtoYIQ;
    void* YIQtoRGB;
    void* Luminance;
    void* Hue;
    void* Lightness;
    void* Saturation;
} PF_ColorCallbacks;

/* Utility callbacks (in_data->utils), every slot in the host's order. The
 * slots Hazmora's effects call are typed; the others are plain pointers. The
 * legacy table has two slots the current one dropped: get_platform_refs
 * after new_world and get_cgraf_data after get_platform_data. */
typedef struct PF_UtilCallbacks {
    void* begin_sampling;
    PF_Err (*subpixel_sample)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params,
                              PF_Pixel* dst_pixel);
    void* area_sample;
#if PF_LEGACY_RECORDS
    void* get_batch_func;
#else
    void* get_batch_func_is_deprecated;
#endif
    void* end_sampling;
    void* composite_rect;
    void* blend;
    /* The kernels are n x n 32-bit entries, row after row, as PF_GAUSSIAN_KERNEL writes them. */
    PF_Err (*convolve)(PF_ProgPtr effect_ref, PF_EffectWorld* src, const PF_Rect* area, uint32_t kernel_flags,
                       int32_t kernel_size, void* a_kernel, void* r_kernel, void* g_kernel, void* b_kernel,
                       PF_EffectWorld* dst);
    PF_Err (*copy)(PF_ProgPtr effect_ref, PF_EffectWorld* src, PF_EffectWorld* dst, const PF_Rect* src_r,
                   const PF_Rect* dst_r);
    PF_Err (*fill)(PF_ProgPtr effect_ref, const PF_Pixel* color, const PF_Rect* dst_rect, PF_EffectWorld* world);
    PF_Err (*gaussian_kernel)(PF_ProgPtr effect_ref, double k_radius, uint32_t flags, double multiplier,
                              int32_t* diameter, void* kernel);
    void* iterate;
    void* premultiply;
    void* premultiply_color;
    PF_Err (*new_world)(PF_ProgPtr effect_ref, int32_t width, int32_t height, int32_t flags, PF_EffectWorld* world);
#if PF_LEGACY_RECORDS
    void* get_platform_refs;
#endif
    PF_Err (*dispose_world)(PF_ProgPtr effect_ref, PF_EffectWorld* world);
    void* iterate_origin;
    void* iterate_lut;
    void* transfer_rect;
    void* transform_world;
    void* host_new_handle;
    void* host_lock_handle;
    void* host_unlock_handle;
    void* host_dispose_handle;
    void* get_callback_addr;
    void* app;
    PF_ANSICallbacks ansi;
    PF_ColorCallbacks colorCB;
    PF_Err (*get_platform_data)(PF_ProgPtr effect_ref, int32_t which, void* data);
#if PF_LEGACY_RECORDS
    void* get_cgraf_data;
#endif
    void* host_get_handle_size;
    void* iterate_origin_non_clip_src;
    void* iterate_generic;
    void* host_resize_handle;
    void* subpixel_sample16;
    void* area_sample16;
    void* fill16;
    void* premultiply_color16;
    void* iterate16;
    void* iterate_origin16;
    void* iterate_origin_non_clip_src16;
    void* get_pixel_data8;
    void* get_pixel_data16;
    int32_t reserved[1];
} PF_UtilCallbacks;

typedef struct PF_InData {
    PF_InteractCallbacks inter;
    PF_UtilCallbacks* utils;
    PF_ProgPtr effect_ref;
    PF_Quality quality; /* PF_Quality_LO 0, PF_Quality_HI 1 */
    PF_SpecVersion version;
    int32_t serial_num;
    int32_t appl_id; /* the host's four-character creator code */
    int32_t num_params;
    int32_t reserved;
    int32_t what_cpu;
    int32_t what_fpu;
#if PF_LEGACY_RECORDS
    void* qd_globals; /* reserved on Windows */
#endif
    int32_t current_time;
    int32_t time_step;
    int32_t total_time;
    int32_t local_time_step;
    uint32_t time_scale;
    PF_Field field;
    PF_Fixed shutter_angle;
    int32_t width, height; /* the layer's size */
    PF_Rect extent_hint;   /* the area to render */
    int32_t output_origin_x;
    int32_t output_origin_y;
    PF_RationalScale downsample_x;
    PF_RationalScale downsample_y;
    PF_RationalScale pixel_aspect_ratio;
    int32_t in_flags;
    PF_Handle global_data;
    PF_Handle sequence_data;
    PF_Handle frame_data;
    int32_t start_sampL;
    int32_t dur_sampL;
    int32_t total_sampL;
    PF_SoundWorld src_snd;
    void* pica_basicP;
    int32_t pre_effect_source_origin_x;
    int32_t pre_effect_source_origin_y;
    PF_Fixed shutter_phase;
} PF_InData;

typedef struct PF_OutData {
    uint32_t my_version;
    char name[PF_MAX_EFFECT_NAME_LEN + 1];
    PF_Handle global_data;
    int32_t num_params;
    PF_Handle sequence_data;
    int32_t flat_sdata_size;
    PF_Handle frame_data;
    int32_t width, height;
    PF_Point origin;
    int32_t out_flags;
    char return_msg[PF_MAX_EFFECT_MSG_LEN + 1];
    int32_t start_sampL;
    int32_t dur_sampL;
    PF_SoundWorld dest_snd;
    int32_t out_flags2;
} PF_OutData;

#if !PF_LEGACY_RECORDS
/* SmartFX: the two-pass render of the current generation. At
 * PF_Cmd_SMART_PRE_RENDER `extra` points to a PF_PreRenderExtra, at
 * PF_Cmd_SMART_RENDER to a PF_SmartRenderExtra; neither command passes a
 * parameter array or an output world. The legacy generation has none of it. */
typedef PF_Rect PF_LRect; /* four 32-bit values left, top, right, bottom */

enum { PF_ChannelMask_ALPHA = 1, PF_ChannelMask_RED = 2, PF_ChannelMask_GREEN = 4, PF_ChannelMask_BLUE = 8 };
enum { PF_ChannelMask_ARGB = 15 };
enum { PF_GPU_Framework_NONE = 0, PF_GPU_Framework_OPENCL = 1, PF_GPU_Framework_METAL = 2, PF_GPU_Framework_CUDA = 3 };
enum {
    PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS = 1, /* the result may exceed the request */
    PF_RenderOutputFlag_GPU_RENDER_POSSIBLE = 2,
    PF_RenderOutputFlag_RESERVED1 = 4
};

/* What the host asks for: a rectangle in layer coordinates (empty: only the
 * bounds), the field and the channels. `unused` and `reserved` stay zero. */
typedef struct PF_RenderRequest {
    PF_LRect rect;
    PF_Field field;
    int32_t channel_mask;
    PF_Boolean preserve_rgb_of_zero_alpha;
    char unused[3];
    int32_t reserved[4];
} PF_RenderRequest;

typedef struct PF_PreRenderInput {
    PF_RenderRequest output_request;
    int16_t bitdepth; /* bits per channel: 8, 16 or 32 (float) */
    const void* gpu_data;
    int32_t what_gpu;
    uint32_t device_index;
} PF_PreRenderInput;

/* Written by the module at pre-render. The host owns pre_render_data once the
 * command returns and disposes of it through delete_pre_render_data_func. */
typedef struct PF_PreRenderOutput {
    PF_LRect result_rect;
    PF_LRect max_result_rect; /* independent of the request */
    PF_Boolean solid;         /* full alpha over result_rect */
    PF_Boolean reserved;
    int16_t flags; /* PF_RenderOutputFlag_* */
    void* pre_render_data;
    void (*delete_pre_render_data_func)(void* pre_render_data);
} PF_PreRenderOutput;

/* What the host tells of a layer checked out at pre-render. */
typedef struct PF_CheckoutResult {
    PF_LRect result_rect;
    PF_LRect max_result_rect;
    PF_RationalScale par;
    PF_Boolean solid;
    PF_Boolean reservedB[3];
    int32_t ref_width; /* the layer's size before effects and downsampling */
    int32_t ref_height;
    int32_t reserved[6];
} PF_CheckoutResult;

typedef struct PF_PreRenderCallbacks {
    /* index 0 is the input layer; checkout_id is the module's own, unique and not negative */
    PF_Err (*checkout_layer)(PF_ProgPtr effect_ref, PF_ParamIndex index, int32_t checkout_id,
                             const PF_RenderRequest* req, int32_t what_time, int32_t time_step, uint32_t time_scale,
                             PF_CheckoutResult* checkout_result);
    PF_Err (*GuidMixInPtr)(PF_ProgPtr effect_ref, uint32_t buf_size, const void* buf);
} PF_PreRenderCallbacks;

typedef struct PF_PreRenderExtra {
    PF_PreRenderInput* input;
    PF_PreRenderOutput* output;
    PF_PreRenderCallbacks* cb;
} PF_PreRenderExtra;

typedef struct PF_SmartRenderInput {
    PF_RenderRequest output_request; /* as at the matching pre-render */
    int16_t bitdepth;
    void* pre_render_data;
    const void* gpu_data;
    int32_t what_gpu;
    uint32_t device_index;
} PF_SmartRenderInput;

/* A world checked out here is valid for the command or until checked in,
 * and carries its origin in layer coordinates (origin_x, origin_y). */
typedef struct PF_SmartRenderCallbacks {
    PF_Err (*checkout_layer_pixels)(PF_ProgPtr effect_ref, int32_t checkout_id, PF_EffectWorld** pixels);
    PF_Err (*checkin_layer_pixels)(PF_ProgPtr effect_ref, int32_t checkout_id);
    PF_Err (*checkout_output)(PF_ProgPtr effect_ref, PF_EffectWorld** output);
} PF_SmartRenderCallbacks;

typedef struct PF_SmartRenderExtra {
    PF_SmartRenderInput* input;
    PF_SmartRenderCallbacks* cb;
} PF_SmartRenderExtra;

/* A world's pixel format, a four-character code with its first character
 * in the lowest byte. */
typedef int32_t PF_PixelFormat;
enum {
    PF_PixelFormat_ARGB32 = 0x62677261,  /* 8 bits a channel */
    PF_PixelFormat_ARGB64 = 0x36316561,  /* 16 bits a channel, 0 to 32768 */
    PF_PixelFormat_ARGB128 = 0x32336561, /* float */
    PF_PixelFormat_GPU_BGRA128 = 0x41444340,
    PF_PixelFormat_INVALID = 0x66646162
};

/* The basic suite (in_data->pica_basicP): suites are acquired by name and
 * version and released again. SPBoolean is 4 bytes on Windows, 1 elsewhere. */
typedef int32_t SPErr;
#if defined(_WIN32)
typedef int32_t SPBoolean;
#else
typedef uint8_t SPBoolean;
#endif
enum { kSPNoError = 0, kSPSuiteNotFoundError = 0x53214664, kSPBadParameterError = 0x5061726D };

typedef struct SPBasicSuite {
    SPErr (*AcquireSuite)(const char* name, int32_t version, const void** suite);
    SPErr (*ReleaseSuite)(const char* name, int32_t version);
    SPBoolean (*IsEqual)(const char* a, const char* b);
    SPErr (*AllocateBlock)(size_t size, void** block);
    SPErr (*FreeBlock)(void* block);
    SPErr (*ReallocateBlock)(void* block, size_t new_size, void** new_block);
    SPErr (*Undefined)(void);
} SPBasicSuite;

/* Suite names and versions, exactly as the host knows them. */
#define kSPBasicSuite "SP Basic Suite"
#define kSPBasicSuiteVersion 4
#define kPFWorldSuite "PF World Suite"
#define kPFWorldSuiteVersion1 1
#define kPFWorldSuiteVersion2 2
#define kPFPixelFormatSuite "PF Pixel Format Suite"
#define kPFPixelFormatSuiteVersion2 2
#define kPFSampling8Suite "PF Sampling8 Suite"
#define kPFSampling16Suite "PF Sampling16 Suite"
#define kPFSamplingFloatSuite "PF SamplingFloat Suite"
#define kPFSamplingSuiteVersion1 1
#define kPFPixelDataSuite "PF Pixel Data Suite"
#define kPFPixelDataSuiteVersion1 1
#define kPFPixelDataSuiteVersion2 2
#define kPFIterate8Suite "PF Iterate8 Suite"
#define kPFIterate16Suite "PF iterate16 Suite"
#define kPFIterateFloatSuite "PF iterateFloat Suite"
#define kPFIterateSuiteVersion1 1
#define kPFIterateSuiteVersion2 2
#define kPFWorldTransformSuite "PF World Transform Suite"
#define kPFWorldTransformSuiteVersion1 1
#define kPFFillMatteSuite "PF Fill Matte Suite"
#define kPFFillMatteSuiteVersion2 2
#define kPFEffectSequenceDataSuite "PF Effect Sequence Data Suite"
#define kPFEffectSequenceDataSuiteVersion1 1

typedef struct PF_WorldSuite1 {
    PF_Err (*new_world)(PF_ProgPtr effect_ref, int32_t width, int32_t height, int32_t flags, PF_EffectWorld* world);
    PF_Err (*dispose_world)(PF_ProgPtr effect_ref, PF_EffectWorld* world);
} PF_WorldSuite1;

typedef struct PF_WorldSuite2 {
    PF_Err (*PF_NewWorld)(PF_ProgPtr effect_ref, int32_t width, int32_t height, PF_Boolean clear_pix,
                          PF_PixelFormat pixel_format, PF_EffectWorld* world);
    PF_Err (*PF_DisposeWorld)(PF_ProgPtr effect_ref, PF_EffectWorld* world);
    PF_Err (*PF_GetPixelFormat)(const PF_EffectWorld* world, PF_PixelFormat* pixel_format);
} PF_WorldSuite2;

/* Two slots: add a format the module renders, clear the list (at GLOBAL_SETUP). */
typedef struct PF_PixelFormatSuite2 {
    void* PF_AddSupportedPixelFormat;
    void* PF_ClearSupportedPixelFormats;
} PF_PixelFormatSuite2;

typedef struct PF_Sampling8Suite1 {
    PF_Err (*nn_sample)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, PF_Pixel* dst_pixel);
    PF_Err (*subpixel_sample)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params,
                              PF_Pixel* dst_pixel);
    PF_Err (*area_sample)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, PF_Pixel* dst_pixel);
} PF_Sampling8Suite1;

typedef struct PF_Sampling16Suite1 {
    PF_Err (*nn_sample16)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params,
                          PF_Pixel16* dst_pixel);
    PF_Err (*subpixel_sample16)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params,
                                PF_Pixel16* dst_pixel);
    PF_Err (*area_sample16)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params,
                            PF_Pixel16* dst_pixel);
} PF_Sampling16Suite1;

typedef struct PF_SamplingFloatSuite1 {
    PF_Err (*nn_sample_float)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params,
                              PF_PixelFloat* dst_pixel);
    PF_Err (*subpixel_sample_float)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params,
                                    PF_PixelFloat* dst_pixel);
    PF_Err (*area_sample_float)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params,
                                PF_PixelFloat* dst_pixel);
} PF_SamplingFloatSuite1;

/* Each gives back a null pixel pointer when the world is of another depth. */
typedef struct PF_PixelDataSuite1 {
    PF_Err (*get_pixel_data8)(PF_EffectWorld* world, PF_PixelPtr pixels0, PF_Pixel8** pixels);
    PF_Err (*get_pixel_data16)(PF_EffectWorld* world, PF_PixelPtr pixels0, PF_Pixel16** pixels);
    PF_Err (*get_pixel_data_float)(PF_EffectWorld* world, PF_PixelPtr pixels0, PF_PixelFloat** pixels);
} PF_PixelDataSuite1;

typedef struct PF_PixelDataSuite2 {
    PF_Err (*get_pixel_data8)(PF_EffectWorld* world, PF_PixelPtr pixels0, PF_Pixel8** pixels);
    PF_Err (*get_pixel_data16)(PF_EffectWorld* world, PF_PixelPtr pixels0, PF_Pixel16** pixels);
    PF_Err (*get_pixel_data_float)(PF_EffectWorld* world, PF_PixelPtr pixels0, PF_PixelFloat** pixels);
    void* get_pixel_data_float_gpu;
} PF_PixelDataSuite2;

/* The iteration suites; Hazmora's effects call none of their slots. Version 2
 * of each has the same slots. */
typedef struct PF_Iterate8Suite1 {
    void* iterate;
    void* iterate_origin;
    void* iterate_lut;
    void* iterate_origin_non_clip_src;
    void* iterate_generic;
} PF_Iterate8Suite1;

typedef struct PF_Iterate16Suite1 {
    void* iterate;
    void* iterate_origin;
    void* iterate_origin_non_clip_src;
} PF_Iterate16Suite1;

typedef struct PF_IterateFloatSuite1 {
    void* iterate;
    void* iterate_origin;
    void* iterate_origin_non_clip_src;
} PF_IterateFloatSuite1;

typedef struct PF_WorldTransformSuite1 {
    void* composite_rect;
    void* blend;
    void* convolve;
    PF_Err (*copy)(PF_ProgPtr effect_ref, PF_EffectWorld* src, PF_EffectWorld* dst, const PF_Rect* src_r,
                   const PF_Rect* dst_r);
    PF_Err (*copy_hq)(PF_ProgPtr effect_ref, PF_EffectWorld* src, PF_EffectWorld* dst, const PF_Rect* src_r,
                      const PF_Rect* dst_r);
    void* transfer_rect;
    void* transform_world;
} PF_WorldTransformSuite1;

/* fill16 and fill_float need a colour; only the 8-bit fill takes none. */
typedef struct PF_FillMatteSuite2 {
    PF_Err (*fill)(PF_ProgPtr effect_ref, const PF_Pixel* color, const PF_Rect* dst_rect, PF_EffectWorld* world);
    PF_Err (*fill16)(PF_ProgPtr effect_ref, const PF_Pixel16* color, const PF_Rect* dst_rect, PF_EffectWorld* world);
    PF_Err (*fill_float)(PF_ProgPtr effect_ref, const PF_PixelFloat* color, const PF_Rect* dst_rect,
                         PF_EffectWorld* world);
    void* premultiply;
    void* premultiply_color;
    void* premultiply_color16;
    void* premultiply_color_float;
} PF_FillMatteSuite2;

/* Sequence data as rendering threads read it: a handle they must not write. */
typedef const void* const* PF_ConstHandle;
typedef struct PF_EffectSequenceDataSuite1 {
    PF_Err (*PF_GetConstSequenceData)(PF_ProgPtr effect_ref, PF_ConstHandle* sequence_data);
} PF_EffectSequenceDataSuite1;
#endif

#pragma pack(pop)

/* The entry point every module exports. */
typedef PF_Err (*PF_EntryPoint)(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamList params,
                                PF_LayerDef* output, void* extra);

/* Operations, as effects call them. Each expects `in_data` in scope. */
#define PF_ADD_PARAM(in_data, index, def) ((in_data)->inter.add_param((in_data)->effect_ref, (index), (def)))
#define PF_CHECKOUT_PARAM(in_data, index, what_time, time_step, time_scale, param) \
    ((in_data)->inter.checkout_param((in_data)->effect_ref, (index), (what_time), (time_step), (time_scale), (param)))
#define PF_CHECKIN_PARAM(in_data, param) ((in_data)->inter.checkin_param((in_data)->effect_ref, (param)))
#define PF_PROGRESS(in_data, current, total) ((in_data)->inter.progress((in_data)->effect_ref, (current), (total)))
#define PF_NEW_WORLD(width, height, flags, world) \
    (in_data->utils->new_world(in_data->effect_ref, (width), (height), (flags), (world)))
#define PF_DISPOSE_WORLD(world) (in_data->utils->dispose_world(in_data->effect_ref, (world)))
#define PF_COPY(src, dst, src_rect, dst_rect) \
    (in_data->utils->copy(in_data->effect_ref, (src), (dst), (src_rect), (dst_rect)))
#define PF_FILL(color, dst_rect, world) (in_data->utils->fill(in_data->effect_ref, (color), (dst_rect), (world)))
#define PF_SUBPIXEL_SAMPLE(x, y, params, dst_pixel) \
    (in_data->utils->subpixel_sample(in_data->effect_ref, (x), (y), (params), (dst_pixel)))
#define PF_GAUSSIAN_KERNEL(k_radius, flags, multiplier, diameter, kernel) \
    (in_data->utils->gaussian_kernel(in_data->effect_ref, (k_radius), (flags), (multiplier), (diameter), (kernel)))
#define PF_CONVOLVE(src, area, flags, kernel_size, a, r, g, b, dst) \
    (in_data->utils->convolve(in_data->effect_ref, (src), (area), (flags), (kernel_size), (a), (r), (g), (b), (dst)))

#ifdef __cplusplus
}
#endif

#include "pf_layout_checks.h"

#endif
