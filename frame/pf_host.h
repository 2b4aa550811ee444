/* Host interface: the records, commands, error codes and operations through
 * which an effect module talks to its compositing host.
 *
 * These are Hazmora's own declarations, written under the names of the
 * classic PF effect API so that effect code reads like any plug-in of that
 * API. They describe only what Hazmora's effects use. Our own host (host/)
 * implements them; a release for a commercial host is built against that
 * host's SDK headers instead of this file.
 *
 * Plain C so that any host, in any language, can share the layout. */
#ifndef HAZMORA_PF_HOST_H
#define HAZMORA_PF_HOST_H

#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t PF_Err;
typedef int32_t PF_Fixed; /* 16.16: 65536 is 1.0 */
typedef int32_t PF_ParamIndex;
typedef int32_t PF_ParamType;
typedef int32_t PF_Cmd;
typedef struct PF_HostContext* PF_ProgPtr; /* the host's per-call reference */

/* Errors. 0 is success; the host's codes are returned up unchanged. */
enum {
    PF_Err_NONE = 0,
    PF_Err_OUT_OF_MEMORY = 4,
    PF_Err_INTERNAL_STRUCT_DAMAGED = 512 + 1,
    PF_Err_INVALID_INDEX = 512 + 3,
    PF_Err_UNRECOGNIZED_PARAM_TYPE = 512 + 4,
    PF_Err_INVALID_CALLBACK = 512 + 5,
    PF_Err_BAD_CALLBACK_PARAM = 512 + 6,
    PF_Interrupt_CANCEL = 517
};

/* Commands. */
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
    PF_Cmd_EVENT = 15
};

/* Out flags reported at PF_Cmd_GLOBAL_SETUP. */
enum {
    PF_OutFlag_KEEP_RESOURCE_OPEN = 1L << 0,
    PF_OutFlag_WIDE_TIME_INPUT = 1L << 1,
    PF_OutFlag_NON_PARAM_VARY = 1L << 2,
    PF_OutFlag_SEQUENCE_DATA_NEEDS_FLATTENING = 1L << 4,
    PF_OutFlag_I_DO_DIALOG = 1L << 5,
    PF_OutFlag_USE_OUTPUT_EXTENT = 1L << 6,
    PF_OutFlag_SEND_DO_DIALOG = 1L << 7,
    PF_OutFlag_DISPLAY_ERROR_MESSAGE = 1L << 8,
    PF_OutFlag_PIX_INDEPENDENT = 1L << 10,
    PF_OutFlag_CUSTOM_UI = 1L << 15,
    PF_OutFlag_SEND_UPDATE_PARAMS_UI = 1L << 26
};

/* Parameter kinds. */
enum {
    PF_Param_LAYER = 0,
    PF_Param_SLIDER = 1,
    PF_Param_FIX_SLIDER = 2,
    PF_Param_ANGLE = 3,
    PF_Param_CHECKBOX = 4,
    PF_Param_COLOR = 5,
    PF_Param_POINT = 6,
    PF_Param_POPUP = 7
};

enum { PF_NewWorldFlag_NONE = 0, PF_NewWorldFlag_CLEAR_PIXELS = 1 };
enum { PF_PlatData_MAIN_WND = 0 };
enum { PF_MAX_EFFECT_MSG_LEN = 255, PF_MAX_EFFECT_NAME_LEN = 31, PF_MAX_PARAM_NAME_LEN = 31,
       PF_MAX_PARAM_VALUE_LEN = 31, PF_MAX_PARAM_DESCRIPTION_LEN = 31 };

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
    PF_KernelFlag_USE_LONG = 0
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

/* right and bottom are exclusive. */
typedef struct PF_Rect {
    int16_t top;
    int16_t left;
    int16_t bottom;
    int16_t right;
} PF_Rect;

typedef struct PF_RationalScale {
    int32_t num;
    uint32_t den;
} PF_RationalScale;

typedef struct PF_LayerDef {
    void* reserved0;
    void* reserved1;
    int32_t world_flags;
    PF_PixelPtr data;    /* first pixel */
    int32_t rowbytes;    /* bytes from one row to the next */
    int32_t width;
    int32_t height;
    PF_Rect extent_hint; /* the area the host wants rendered */
    void* platform_ref;
    int32_t reserved_long1;
    void* reserved_long4;
} PF_LayerDef;
typedef PF_LayerDef PF_EffectWorld;
typedef PF_LayerDef PF_World;

/* Parameter definitions. */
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

typedef struct PF_AngleDef {
    PF_Fixed value; /* degrees */
    PF_Fixed dephault;
    PF_Fixed valid_min, valid_max;
} PF_AngleDef;

typedef struct PF_CheckBoxDef {
    int32_t value;
    int32_t dephault;
    int32_t reserved;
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
    uint8_t restrict_bounds;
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
    PF_FixedSliderDef fd;
    PF_AngleDef ad;
    PF_CheckBoxDef bd;
    PF_ColorDef cd;
    PF_PointDef td;
    PF_PopupDef pd;
} PF_ParamDefUnion;

typedef struct PF_ParamDef {
    int32_t uu_id;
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

/* Sampling parameter block of PF_SUBPIXEL_SAMPLE. */
typedef struct PF_SampPB {
    PF_Fixed x_radius; /* raw 16.16 */
    PF_Fixed y_radius;
    PF_Fixed area;
    PF_LayerDef* src;
    int32_t samp_behave;
    int32_t allow_asynch;
    int32_t motion_blur;
    int32_t reserved[4];
} PF_SampPB;

/* Interaction callbacks. */
typedef struct PF_InteractCallbacks {
    PF_Err (*checkout_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, int32_t what_time,
                             int32_t time_step, uint32_t time_scale, PF_ParamDef* param);
    PF_Err (*checkin_param)(PF_ProgPtr effect_ref, PF_ParamDef* param);
    PF_Err (*add_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDefPtr def);
    PF_Err (*abort)(PF_ProgPtr effect_ref);
    PF_Err (*progress)(PF_ProgPtr effect_ref, int32_t current, int32_t total);
} PF_InteractCallbacks;

/* The C library's functions, through the host. */
typedef struct PF_ANSICallbacks {
    double (*atan2)(double y, double x);
    double (*ceil)(double);
    double (*cos)(double);
    double (*sin)(double);
    double (*sqrt)(double);
    /* Writes into dst, which holds dst_size bytes; never overruns it. */
    int (*sprintf)(char* dst, size_t dst_size, const char* format, ...);
    /* Copies src into dst, which holds dst_size bytes, cutting what does not fit. */
    char* (*strcpy)(char* dst, size_t dst_size, const char* src);
} PF_ANSICallbacks;

/* Utility callbacks. */
typedef struct PF_UtilCallbacks {
    PF_Err (*subpixel_sample)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params,
                              PF_Pixel* dst_pixel);
    /* The kernels are n x n 32-bit entries, row after row, as PF_GAUSSIAN_KERNEL writes them. */
    PF_Err (*convolve)(PF_ProgPtr effect_ref, PF_EffectWorld* src, const PF_Rect* area, int32_t kernel_flags,
                       int32_t kernel_size, void* a_kernel, void* r_kernel, void* g_kernel, void* b_kernel,
                       PF_EffectWorld* dst);
    PF_Err (*copy)(PF_ProgPtr effect_ref, PF_EffectWorld* src, PF_EffectWorld* dst, const PF_Rect* src_r,
                   const PF_Rect* dst_r);
    PF_Err (*fill)(PF_ProgPtr effect_ref, const PF_Pixel* color, const PF_Rect* dst_rect, PF_EffectWorld* world);
    PF_Err (*gaussian_kernel)(PF_ProgPtr effect_ref, double k_radius, int32_t flags, double multiplier,
                              int32_t* diameter, void* kernel);
    PF_Err (*new_world)(PF_ProgPtr effect_ref, int32_t width, int32_t height, int32_t flags,
                        PF_EffectWorld* world);
    PF_Err (*dispose_world)(PF_ProgPtr effect_ref, PF_EffectWorld* world);
    PF_Err (*get_platform_data)(PF_ProgPtr effect_ref, int32_t which, void* data);
    PF_ANSICallbacks ansi;
} PF_UtilCallbacks;

typedef struct PF_InData {
    PF_InteractCallbacks inter;
    PF_UtilCallbacks* utils;
    PF_ProgPtr effect_ref;
    int32_t quality; /* 0 low, non-zero high */
    int32_t version_major, version_minor;
    int32_t num_params;
    int32_t current_time;
    int32_t time_step;
    int32_t total_time;
    int32_t local_time_step;
    uint32_t time_scale;
    int32_t width, height; /* the layer's size */
    PF_Rect extent_hint;   /* the area to render */
    PF_RationalScale downsample_x, downsample_y;
    PF_RationalScale pixel_aspect_ratio;
    int32_t in_flags;
    void* global_data;
    void* sequence_data;
    void* frame_data;
} PF_InData;

typedef struct PF_OutData {
    uint32_t my_version;
    char name[PF_MAX_EFFECT_NAME_LEN + 1];
    void* global_data;
    int32_t num_params;
    void* sequence_data;
    int32_t flat_sdata_size;
    void* frame_data;
    int32_t width, height;
    int32_t out_flags;
    char return_msg[PF_MAX_EFFECT_MSG_LEN + 1];
} PF_OutData;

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

#endif
