/* The host's record layouts, checked at compile time: the byte offset and
 * size of every field, and each record's size and alignment, as the host's
 * SDK lays them out. A field in the wrong place stops the build.
 *
 * Columns: record, field, then offset and size in the legacy generation
 * (32-bit Windows hosts, packed to 2), then in the current 64-bit generation
 * (64-bit Windows and Linux). "--" marks a field the generation does not
 * have. The current generation compiled for 32 bits is laid out differently
 * again, but no host hands it to a module, so no build of ours uses it. */
#ifndef HAZMORA_PF_LAYOUT_CHECKS_H
#define HAZMORA_PF_LAYOUT_CHECKS_H

#include <stddef.h>

#ifdef __cplusplus
/* The check runs entirely in the compiler: it creates no object and emits no code, so this header
   costs a build nothing at run time. The message has to be a string literal. The callers build it
   from several adjacent pieces, which the preprocessor stage joins before the assertion is read.
   The macro leaves out the closing semicolon, and PF_FIELD_AT and PF_RECORD_AT add it after each
   use. A condition may contain commas only inside parentheses, as in offsetof(record, field),
   because a bare comma would split it into two macro arguments. */
#define PF_LAYOUT_ASSERT(condition, message) static_assert(condition, message)
#else
/* C gets the keyword spelling because static_assert has long been only a macro from <assert.h>
   there, and this header includes nothing but <stddef.h>. The argument order matches the C++
   branch, so everything below is written once for both languages. Both forms are declarations and
   may stand at file scope, where the whole table is expanded. In C the record names must be
   typedef names, since the checks write them without the struct or union keyword. */
#define PF_LAYOUT_ASSERT(condition, message) _Static_assert(condition, message)
#endif

/* One row becomes two assertions. sizeof does not evaluate its operand, so the null pointer is
   only a way to name the member and is never followed. Both checks are needed: if
   PF_FloatSliderDef.useExponent grew from 1 byte to 4, exponent would still start at 84 and the
   record would still be 88 bytes, so only the size check would notice. The field may be a path
   such as u.nameptr or uu.id, but not a bit-field, which neither offsetof nor sizeof accepts. Both
   semicolons are included, so table rows end without one. */
#define PF_FIELD_AT(record, field, offset, size)                                                       \
    PF_LAYOUT_ASSERT(offsetof(record, field) == (offset), #record "." #field " at the host's offset"); \
    PF_LAYOUT_ASSERT(sizeof(((record*)0)->field) == (size), #record "." #field " of the host's size");
/* The whole-record check covers what field rows cannot: padding after the last field, and the
   record's own alignment. PF_PixelFloat shows why alignment is tested separately: its offsets,
   field sizes and total of 16 are the same in both generations, and only the alignment differs, 2
   against 4, so lost packing would show nowhere else in that record. It also backs up records
   whose rows name just some members, such as PF_WorldTransformSuite1, whose total must be 56.
   __alignof__ is a GCC and Clang extension with the same spelling in C and C++, so one definition
   serves both. */
#define PF_RECORD_AT(record, size, align)                                      \
    PF_LAYOUT_ASSERT(sizeof(record) == (size), #record " of the host's size"); \
    PF_LAYOUT_ASSERT(__alignof__(record) == (align), #record " of the host's alignment");

#if PF_LEGACY_RECORDS
/* This branch keeps the first pair of numbers and drops the second, so PF_LayerDef.extent_hint is
   checked as offset 28, size 8, and its 44 and 16 are ignored. Packing to 2 explains offsets that
   look misaligned: PF_SoundWorld.fi takes 14 bytes and the 4-byte num_samples follows at 14, not
   16, which puts dataP at 18. Rows are independent of each other, so their order carries no
   meaning. PF_Rect lists left before top although, in this generation, top is at 0 and left at 2. */
#define PF_FIELD(record, field, legacy_offset, legacy_size, current_offset, current_size) \
    PF_FIELD_AT(record, field, legacy_offset, legacy_size)
/* The row describes a member that exists only in this generation, so its single pair of numbers
   goes straight to the check. Such rows account for space that would otherwise look like a gap:
   PF_LayerDef.reserved starts at 40 and takes 32 bytes, which is why dephault comes at 72. A
   member whose name differs between generations needs one row of each kind, as with get_batch_func
   at 12 here and get_batch_func_is_deprecated at 24 in the current records. */
#define PF_FIELD_LEGACY(record, field, offset, size) PF_FIELD_AT(record, field, offset, size)
/* The body must stay empty. Naming a member the record does not have is a compile error inside
   offsetof, and here the arguments vanish before the compiler proper sees them. Nothing is left of
   the row, not even a semicolon. What guards these records instead is the size row: PF_AngleDef
   must be 8 bytes, ending right after dephault, so if valid_min and valid_max were declared in
   this generation too, the record would reach 16 and the build would stop. */
#define PF_FIELD_CURRENT(record, field, offset, size)
/* Packing lowers a record's alignment to 2 at most but never raises it, so PF_Pixel and
   PF_ColorDef, made of single bytes, stay at 1. The total needs rounding only to that small
   alignment: the last field of PF_InData starts at 270 and takes 4 bytes, giving 274, which is not
   a multiple of 4. Sizes also carry into the records that embed these ones. PF_ParamDefUnion is as
   large as its biggest member, fd, at 92 bytes, and PF_ParamDef places it at 56, which gives 148. */
#define PF_RECORD_SIZE(record, legacy_size, legacy_align, current_size, current_align) \
    PF_RECORD_AT(record, legacy_size, legacy_align)
#else
/* An undefined PF_LEGACY_RECORDS counts as 0 in #if, so this branch is also the default. The macro
   and the record declarations must both be in place before this header is read, and must agree on
   the generation. Natural alignment opens gaps here: PF_OutData.name ends at 36, but the 8-byte
   global_data starts at 40. One column serves both Windows and Linux, so a member declared as
   plain long would fail on one of them, being 4 bytes on 64-bit Windows and 8 on 64-bit Linux. */
#define PF_FIELD(record, field, legacy_offset, legacy_size, current_offset, current_size) \
    PF_FIELD_AT(record, field, current_offset, current_size)
/* The row must expand to nothing, because these members are absent from the current records and
   naming one would not compile. Their removal closes the space, and the neighbouring rows prove
   it. In PF_UtilCallbacks, new_world starts at 112 and takes 8 bytes, so dispose_world follows
   directly at 120, where the legacy record has get_platform_refs between them at 60. In the same
   way PF_InData.what_fpu ends at 224 and current_time begins there, with no slot for qd_globals. */
#define PF_FIELD_LEGACY(record, field, offset, size)
/* Although the table prints the numbers under the right-hand columns, they are still the third and
   fourth arguments, and they are current offsets and sizes. These rows pin down the long middle of
   PF_LayerDef. reserved_long1 takes 4 bytes at 72, then padding runs to 80, where the 8-byte
   reserved_long4 needs its alignment. pix_aspect_ratio follows at 88, reserved_long2 at 96,
   origin_x at 104, origin_y at 108 and reserved_long3 at 112, which brings dephault to 116. Member
   names are no guide to width: two of the four reserved_long fields are 4 bytes and two are 8. */
#define PF_FIELD_CURRENT(record, field, offset, size) PF_FIELD_AT(record, field, offset, size)
/* Totals here are rounded up to the record's alignment. The last field of PF_UtilCallbacks ends at
   548 and the record is 552, a multiple of 8, while PF_FixedSliderDef has alignment 4 and stays at
   92. PF_ParamDefUnion takes its 120 bytes from ld, not from fd as in the legacy records, so
   PF_ParamDef becomes 56 + 120 = 176. Records with no legacy counterpart skip this selector: the
   last part of the table calls PF_FIELD_AT and PF_RECORD_AT directly, under its own test of
   PF_LEGACY_RECORDS. New rows must stand above the closing #undef lines, which end the life of
   these macros. */
#define PF_RECORD_SIZE(record, legacy_size, legacy_align, current_size, current_align) \
    PF_RECORD_AT(record, current_size, current_align)
#endif

/*       record                       field                            legacy        current 64-bit
 *                                                                   offset size     offset size       */

/* clang-format off */
/* PF_Pixel */
PF_FIELD(PF_Pixel,                    alpha,                              0,   1,      0,   1)
PF_FIELD(PF_Pixel,                    red,                                1,   1,      1,   1)
PF_FIELD(PF_Pixel,                    green,                              2,   1,      2,   1)
PF_FIELD(PF_Pixel,                    blue,                               3,   1,      3,   1)
PF_RECORD_SIZE(PF_Pixel,                                                  4,   1,      4,   1)

/* PF_Rect */
PF_FIELD(PF_Rect,                     left,                               2,   2,      0,   4)
PF_FIELD(PF_Rect,                     top,                                0,   2,      4,   4)
PF_FIELD(PF_Rect,                     right,                              6,   2,      8,   4)
PF_FIELD(PF_Rect,                     bottom,                             4,   2,     12,   4)
PF_RECORD_SIZE(PF_Rect,                                                   8,   2,     16,   4)

/* PF_Point */
PF_FIELD(PF_Point,                    h,                                  2,   2,      0,   4)
PF_FIELD(PF_Point,                    v,                                  0,   2,      4,   4)
PF_RECORD_SIZE(PF_Point,                                                  4,   2,      8,   4)

/* PF_RationalScale */
PF_FIELD(PF_RationalScale,            num,                                0,   4,      0,   4)
PF_FIELD(PF_RationalScale,            den,                                4,   4,      4,   4)
PF_RECORD_SIZE(PF_RationalScale,                                          8,   2,      8,   4)

/* PF_SpecVersion */
PF_FIELD(PF_SpecVersion,              major,                              0,   2,      0,   2)
PF_FIELD(PF_SpecVersion,              minor,                              2,   2,      2,   2)
PF_RECORD_SIZE(PF_SpecVersion,                                            4,   2,      4,   2)

/* PF_SoundFormatInfo */
PF_FIELD(PF_SoundFormatInfo,          rateF,                              0,   8,      0,   8)
PF_FIELD(PF_SoundFormatInfo,          num_channels,                       8,   2,      8,   2)
PF_FIELD(PF_SoundFormatInfo,          format,                            10,   2,     10,   2)
PF_FIELD(PF_SoundFormatInfo,          sample_size,                       12,   2,     12,   2)
PF_RECORD_SIZE(PF_SoundFormatInfo,                                       14,   2,     16,   8)

/* PF_SoundWorld */
PF_FIELD(PF_SoundWorld,               fi,                                 0,  14,      0,  16)
PF_FIELD(PF_SoundWorld,               num_samples,                       14,   4,     16,   4)
PF_FIELD(PF_SoundWorld,               dataP,                             18,   4,     24,   8)
PF_RECORD_SIZE(PF_SoundWorld,                                            22,   2,     32,   8)

/* PF_LayerDef */
PF_FIELD(PF_LayerDef,                 reserved0,                          0,   4,      0,   8)
PF_FIELD(PF_LayerDef,                 reserved1,                          4,   4,      8,   8)
PF_FIELD(PF_LayerDef,                 world_flags,                        8,   4,     16,   4)
PF_FIELD(PF_LayerDef,                 data,                              12,   4,     24,   8)
PF_FIELD(PF_LayerDef,                 rowbytes,                          16,   4,     32,   4)
PF_FIELD(PF_LayerDef,                 width,                             20,   4,     36,   4)
PF_FIELD(PF_LayerDef,                 height,                            24,   4,     40,   4)
PF_FIELD(PF_LayerDef,                 extent_hint,                       28,   8,     44,  16)
PF_FIELD(PF_LayerDef,                 platform_ref,                      36,   4,     64,   8)
PF_FIELD_LEGACY(PF_LayerDef,          reserved,                          40,  32)
PF_FIELD_CURRENT(PF_LayerDef,         reserved_long1,                              72,   4)
PF_FIELD_CURRENT(PF_LayerDef,         reserved_long4,                              80,   8)
PF_FIELD_CURRENT(PF_LayerDef,         pix_aspect_ratio,                            88,   8)
PF_FIELD_CURRENT(PF_LayerDef,         reserved_long2,                              96,   8)
PF_FIELD_CURRENT(PF_LayerDef,         origin_x,                                   104,   4)
PF_FIELD_CURRENT(PF_LayerDef,         origin_y,                                   108,   4)
PF_FIELD_CURRENT(PF_LayerDef,         reserved_long3,                             112,   4)
PF_FIELD(PF_LayerDef,                 dephault,                          72,   4,    116,   4)
PF_RECORD_SIZE(PF_LayerDef,                                              76,   2,    120,   8)

/* PF_SliderDef */
PF_FIELD(PF_SliderDef,                value,                              0,   4,      0,   4)
PF_FIELD(PF_SliderDef,                value_str,                          4,  32,      4,  32)
PF_FIELD(PF_SliderDef,                value_desc,                        36,  32,     36,  32)
PF_FIELD(PF_SliderDef,                valid_min,                         68,   4,     68,   4)
PF_FIELD(PF_SliderDef,                valid_max,                         72,   4,     72,   4)
PF_FIELD(PF_SliderDef,                slider_min,                        76,   4,     76,   4)
PF_FIELD(PF_SliderDef,                slider_max,                        80,   4,     80,   4)
PF_FIELD(PF_SliderDef,                dephault,                          84,   4,     84,   4)
PF_RECORD_SIZE(PF_SliderDef,                                             88,   2,     88,   4)

/* PF_FixedSliderDef */
PF_FIELD(PF_FixedSliderDef,           value,                              0,   4,      0,   4)
PF_FIELD(PF_FixedSliderDef,           value_str,                          4,  32,      4,  32)
PF_FIELD(PF_FixedSliderDef,           value_desc,                        36,  32,     36,  32)
PF_FIELD(PF_FixedSliderDef,           valid_min,                         68,   4,     68,   4)
PF_FIELD(PF_FixedSliderDef,           valid_max,                         72,   4,     72,   4)
PF_FIELD(PF_FixedSliderDef,           slider_min,                        76,   4,     76,   4)
PF_FIELD(PF_FixedSliderDef,           slider_max,                        80,   4,     80,   4)
PF_FIELD(PF_FixedSliderDef,           dephault,                          84,   4,     84,   4)
PF_FIELD(PF_FixedSliderDef,           precision,                         88,   2,     88,   2)
PF_FIELD(PF_FixedSliderDef,           display_flags,                     90,   2,     90,   2)
PF_RECORD_SIZE(PF_FixedSliderDef,                                        92,   2,     92,   4)

/* PF_FloatSliderDef */
PF_FIELD(PF_FloatSliderDef,           value,                              0,   8,      0,   8)
PF_FIELD(PF_FloatSliderDef,           phase,                              8,   8,      8,   8)
PF_FIELD(PF_FloatSliderDef,           value_desc,                        16,  32,     16,  32)
PF_FIELD(PF_FloatSliderDef,           valid_min,                         48,   4,     48,   4)
PF_FIELD(PF_FloatSliderDef,           valid_max,                         52,   4,     52,   4)
PF_FIELD(PF_FloatSliderDef,           slider_min,                        56,   4,     56,   4)
PF_FIELD(PF_FloatSliderDef,           slider_max,                        60,   4,     60,   4)
PF_FIELD(PF_FloatSliderDef,           dephault,                          64,   4,     64,   4)
PF_FIELD(PF_FloatSliderDef,           precision,                         68,   2,     68,   2)
PF_FIELD(PF_FloatSliderDef,           display_flags,                     70,   2,     70,   2)
PF_FIELD(PF_FloatSliderDef,           fs_flags,                          72,   4,     72,   4)
PF_FIELD(PF_FloatSliderDef,           curve_tolerance,                   76,   4,     76,   4)
PF_FIELD_CURRENT(PF_FloatSliderDef,   useExponent,                                 80,   1)
PF_FIELD_CURRENT(PF_FloatSliderDef,   exponent,                                    84,   4)
PF_RECORD_SIZE(PF_FloatSliderDef,                                        80,   2,     88,   8)

/* PF_AngleDef */
PF_FIELD(PF_AngleDef,                 value,                              0,   4,      0,   4)
PF_FIELD(PF_AngleDef,                 dephault,                           4,   4,      4,   4)
PF_FIELD_CURRENT(PF_AngleDef,         valid_min,                                    8,   4)
PF_FIELD_CURRENT(PF_AngleDef,         valid_max,                                   12,   4)
PF_RECORD_SIZE(PF_AngleDef,                                               8,   2,     16,   4)

/* PF_CheckBoxDef */
PF_FIELD(PF_CheckBoxDef,              value,                              0,   4,      0,   4)
PF_FIELD(PF_CheckBoxDef,              dephault,                           4,   1,      4,   1)
PF_FIELD(PF_CheckBoxDef,              reserved,                           5,   1,      5,   1)
PF_FIELD(PF_CheckBoxDef,              reserved1,                          6,   2,      6,   2)
PF_FIELD(PF_CheckBoxDef,              u.nameptr,                          8,   4,      8,   8)
PF_RECORD_SIZE(PF_CheckBoxDef,                                           12,   2,     16,   8)

/* PF_ColorDef */
PF_FIELD(PF_ColorDef,                 value,                              0,   4,      0,   4)
PF_FIELD(PF_ColorDef,                 dephault,                           4,   4,      4,   4)
PF_RECORD_SIZE(PF_ColorDef,                                               8,   1,      8,   1)

/* PF_PointDef */
PF_FIELD(PF_PointDef,                 x_value,                            0,   4,      0,   4)
PF_FIELD(PF_PointDef,                 y_value,                            4,   4,      4,   4)
PF_FIELD(PF_PointDef,                 reserved,                           8,   3,      8,   3)
PF_FIELD(PF_PointDef,                 restrict_bounds,                   11,   1,     11,   1)
PF_FIELD(PF_PointDef,                 x_dephault,                        12,   4,     12,   4)
PF_FIELD(PF_PointDef,                 y_dephault,                        16,   4,     16,   4)
PF_RECORD_SIZE(PF_PointDef,                                              20,   2,     20,   4)

/* PF_PopupDef */
PF_FIELD(PF_PopupDef,                 value,                              0,   4,      0,   4)
PF_FIELD(PF_PopupDef,                 num_choices,                        4,   2,      4,   2)
PF_FIELD(PF_PopupDef,                 dephault,                           6,   2,      6,   2)
PF_FIELD(PF_PopupDef,                 u.namesptr,                         8,   4,      8,   8)
PF_RECORD_SIZE(PF_PopupDef,                                              12,   2,     16,   8)

/* PF_ParamDefUnion */
PF_FIELD(PF_ParamDefUnion,            ld,                                 0,  76,      0, 120)
PF_FIELD(PF_ParamDefUnion,            sd,                                 0,  88,      0,  88)
PF_FIELD(PF_ParamDefUnion,            fd,                                 0,  92,      0,  92)
PF_FIELD(PF_ParamDefUnion,            ad,                                 0,   8,      0,  16)
PF_FIELD(PF_ParamDefUnion,            bd,                                 0,  12,      0,  16)
PF_FIELD(PF_ParamDefUnion,            cd,                                 0,   8,      0,   8)
PF_FIELD(PF_ParamDefUnion,            td,                                 0,  20,      0,  20)
PF_FIELD(PF_ParamDefUnion,            pd,                                 0,  12,      0,  16)
PF_FIELD(PF_ParamDefUnion,            fs_d,                               0,  80,      0,  88)
PF_RECORD_SIZE(PF_ParamDefUnion,                                         92,   2,    120,   8)

/* PF_ParamDef */
PF_FIELD(PF_ParamDef,                 uu,                                 0,   4,      0,   4)
PF_FIELD(PF_ParamDef,                 uu.id,                              0,   4,      0,   4)
PF_FIELD(PF_ParamDef,                 ui_flags,                           4,   4,      4,   4)
PF_FIELD(PF_ParamDef,                 ui_width,                           8,   2,      8,   2)
PF_FIELD(PF_ParamDef,                 ui_height,                         10,   2,     10,   2)
PF_FIELD(PF_ParamDef,                 param_type,                        12,   4,     12,   4)
PF_FIELD(PF_ParamDef,                 name,                              16,  32,     16,  32)
PF_FIELD(PF_ParamDef,                 flags,                             48,   4,     48,   4)
PF_FIELD(PF_ParamDef,                 unused,                            52,   4,     52,   4)
PF_FIELD(PF_ParamDef,                 u,                                 56,  92,     56, 120)
PF_RECORD_SIZE(PF_ParamDef,                                             148,   2,    176,   8)

/* PF_CompositeMode */
PF_FIELD(PF_CompositeMode,            xfer,                               0,   4,      0,   4)
PF_FIELD(PF_CompositeMode,            rand_seed,                          4,   4,      4,   4)
PF_FIELD(PF_CompositeMode,            opacity,                            8,   1,      8,   1)
PF_FIELD(PF_CompositeMode,            rgb_only,                           9,   1,      9,   1)
PF_FIELD(PF_CompositeMode,            opacitySu,                         10,   2,     10,   2)
PF_RECORD_SIZE(PF_CompositeMode,                                         12,   2,     12,   4)

/* PF_SampPB */
PF_FIELD(PF_SampPB,                   x_radius,                           0,   4,      0,   4)
PF_FIELD(PF_SampPB,                   y_radius,                           4,   4,      4,   4)
PF_FIELD(PF_SampPB,                   area,                               8,   4,      8,   4)
PF_FIELD(PF_SampPB,                   src,                               12,   4,     16,   8)
PF_FIELD(PF_SampPB,                   samp_behave,                       16,   4,     24,   4)
PF_FIELD(PF_SampPB,                   allow_asynch,                      20,   4,     28,   4)
PF_FIELD(PF_SampPB,                   motion_blur,                       24,   4,     32,   4)
PF_FIELD(PF_SampPB,                   comp_mode,                         28,  12,     36,  12)
PF_FIELD(PF_SampPB,                   mask0,                             40,   4,     48,   8)
PF_FIELD(PF_SampPB,                   fcm_table,                         44,   4,     56,   8)
PF_FIELD(PF_SampPB,                   fcd_table,                         48,   4,     64,   8)
PF_FIELD(PF_SampPB,                   reserved,                          52,  32,     72,  32)
PF_RECORD_SIZE(PF_SampPB,                                                84,   2,    104,   8)

/* PF_InteractCallbacks */
PF_FIELD(PF_InteractCallbacks,        checkout_param,                     0,   4,      0,   8)
PF_FIELD(PF_InteractCallbacks,        checkin_param,                      4,   4,      8,   8)
PF_FIELD(PF_InteractCallbacks,        add_param,                          8,   4,     16,   8)
PF_FIELD(PF_InteractCallbacks,        abort,                             12,   4,     24,   8)
PF_FIELD(PF_InteractCallbacks,        progress,                          16,   4,     32,   8)
PF_FIELD(PF_InteractCallbacks,        register_ui,                       20,   4,     40,   8)
PF_FIELD(PF_InteractCallbacks,        checkout_layer_audio,              24,   4,     48,   8)
PF_FIELD(PF_InteractCallbacks,        checkin_layer_audio,               28,   4,     56,   8)
PF_FIELD(PF_InteractCallbacks,        get_audio_data,                    32,   4,     64,   8)
PF_FIELD(PF_InteractCallbacks,        reserved_str,                      36,  12,     72,  24)
PF_FIELD(PF_InteractCallbacks,        reserved,                          48,  40,     96,  80)
PF_RECORD_SIZE(PF_InteractCallbacks,                                     88,   2,    176,   8)

/* PF_ANSICallbacks */
PF_FIELD(PF_ANSICallbacks,            atan,                               0,   4,      0,   8)
PF_FIELD(PF_ANSICallbacks,            atan2,                              4,   4,      8,   8)
PF_FIELD(PF_ANSICallbacks,            ceil,                               8,   4,     16,   8)
PF_FIELD(PF_ANSICallbacks,            cos,                               12,   4,     24,   8)
PF_FIELD(PF_ANSICallbacks,            exp,                               16,   4,     32,   8)
PF_FIELD(PF_ANSICallbacks,            fabs,                              20,   4,     40,   8)
PF_FIELD(PF_ANSICallbacks,            floor,                             24,   4,     48,   8)
PF_FIELD(PF_ANSICallbacks,            fmod,                              28,   4,     56,   8)
PF_FIELD(PF_ANSICallbacks,            hypot,                             32,   4,     64,   8)
PF_FIELD(PF_ANSICallbacks,            log,                               36,   4,     72,   8)
PF_FIELD(PF_ANSICallbacks,            log10,                             40,   4,     80,   8)
PF_FIELD(PF_ANSICallbacks,            pow,                               44,   4,     88,   8)
PF_FIELD(PF_ANSICallbacks,            sin,                               48,   4,     96,   8)
PF_FIELD(PF_ANSICallbacks,            sqrt,                              52,   4,    104,   8)
PF_FIELD(PF_ANSICallbacks,            tan,                               56,   4,    112,   8)
PF_FIELD(PF_ANSICallbacks,            sprintf,                           60,   4,    120,   8)
PF_FIELD(PF_ANSICallbacks,            strcpy,                            64,   4,    128,   8)
PF_FIELD(PF_ANSICallbacks,            asin,                              68,   4,    136,   8)
PF_FIELD(PF_ANSICallbacks,            acos,                              72,   4,    144,   8)
PF_FIELD(PF_ANSICallbacks,            ansi_procs,                        76,   4,    152,   4)
PF_RECORD_SIZE(PF_ANSICallbacks,                                         80,   2,    160,   8)

/* PF_UtilCallbacks */
PF_FIELD(PF_UtilCallbacks,            begin_sampling,                     0,   4,      0,   8)
PF_FIELD(PF_UtilCallbacks,            subpixel_sample,                    4,   4,      8,   8)
PF_FIELD(PF_UtilCallbacks,            area_sample,                        8,   4,     16,   8)
PF_FIELD_LEGACY(PF_UtilCallbacks,     get_batch_func,                    12,   4)
PF_FIELD_CURRENT(PF_UtilCallbacks,    get_batch_func_is_deprecated,                24,   8)
PF_FIELD(PF_UtilCallbacks,            end_sampling,                      16,   4,     32,   8)
PF_FIELD(PF_UtilCallbacks,            composite_rect,                    20,   4,     40,   8)
PF_FIELD(PF_UtilCallbacks,            blend,                             24,   4,     48,   8)
PF_FIELD(PF_UtilCallbacks,            convolve,                          28,   4,     56,   8)
PF_FIELD(PF_UtilCallbacks,            copy,                              32,   4,     64,   8)
PF_FIELD(PF_UtilCallbacks,            fill,                              36,   4,     72,   8)
PF_FIELD(PF_UtilCallbacks,            gaussian_kernel,                   40,   4,     80,   8)
PF_FIELD(PF_UtilCallbacks,            iterate,                           44,   4,     88,   8)
PF_FIELD(PF_UtilCallbacks,            premultiply,                       48,   4,     96,   8)
PF_FIELD(PF_UtilCallbacks,            premultiply_color,                 52,   4,    104,   8)
PF_FIELD(PF_UtilCallbacks,            new_world,                         56,   4,    112,   8)
PF_FIELD_LEGACY(PF_UtilCallbacks,     get_platform_refs,                 60,   4)
PF_FIELD(PF_UtilCallbacks,            dispose_world,                     64,   4,    120,   8)
PF_FIELD(PF_UtilCallbacks,            iterate_origin,                    68,   4,    128,   8)
PF_FIELD(PF_UtilCallbacks,            iterate_lut,                       72,   4,    136,   8)
PF_FIELD(PF_UtilCallbacks,            transfer_rect,                     76,   4,    144,   8)
PF_FIELD(PF_UtilCallbacks,            transform_world,                   80,   4,    152,   8)
PF_FIELD(PF_UtilCallbacks,            host_new_handle,                   84,   4,    160,   8)
PF_FIELD(PF_UtilCallbacks,            host_lock_handle,                  88,   4,    168,   8)
PF_FIELD(PF_UtilCallbacks,            host_unlock_handle,                92,   4,    176,   8)
PF_FIELD(PF_UtilCallbacks,            host_dispose_handle,               96,   4,    184,   8)
PF_FIELD(PF_UtilCallbacks,            get_callback_addr,                100,   4,    192,   8)
PF_FIELD(PF_UtilCallbacks,            app,                              104,   4,    200,   8)
PF_FIELD(PF_UtilCallbacks,            ansi,                             108,  80,    208, 160)
PF_FIELD(PF_UtilCallbacks,            colorCB,                          188,  32,    368,  64)
PF_FIELD(PF_UtilCallbacks,            get_platform_data,                220,   4,    432,   8)
PF_FIELD_LEGACY(PF_UtilCallbacks,     get_cgraf_data,                   224,   4)
PF_FIELD(PF_UtilCallbacks,            host_get_handle_size,             228,   4,    440,   8)
PF_FIELD(PF_UtilCallbacks,            iterate_origin_non_clip_src,      232,   4,    448,   8)
PF_FIELD(PF_UtilCallbacks,            iterate_generic,                  236,   4,    456,   8)
PF_FIELD(PF_UtilCallbacks,            host_resize_handle,               240,   4,    464,   8)
PF_FIELD(PF_UtilCallbacks,            subpixel_sample16,                244,   4,    472,   8)
PF_FIELD(PF_UtilCallbacks,            area_sample16,                    248,   4,    480,   8)
PF_FIELD(PF_UtilCallbacks,            fill16,                           252,   4,    488,   8)
PF_FIELD(PF_UtilCallbacks,            premultiply_color16,              256,   4,    496,   8)
PF_FIELD(PF_UtilCallbacks,            iterate16,                        260,   4,    504,   8)
PF_FIELD(PF_UtilCallbacks,            iterate_origin16,                 264,   4,    512,   8)
PF_FIELD(PF_UtilCallbacks,            iterate_origin_non_clip_src16,    268,   4,    520,   8)
PF_FIELD(PF_UtilCallbacks,            get_pixel_data8,                  272,   4,    528,   8)
PF_FIELD(PF_UtilCallbacks,            get_pixel_data16,                 276,   4,    536,   8)
PF_FIELD(PF_UtilCallbacks,            reserved,                         280,   4,    544,   4)
PF_RECORD_SIZE(PF_UtilCallbacks,                                        284,   2,    552,   8)

/* PF_InData */
PF_FIELD(PF_InData,                   inter,                              0,  88,      0, 176)
PF_FIELD(PF_InData,                   utils,                             88,   4,    176,   8)
PF_FIELD(PF_InData,                   effect_ref,                        92,   4,    184,   8)
PF_FIELD(PF_InData,                   quality,                           96,   4,    192,   4)
PF_FIELD(PF_InData,                   version,                          100,   4,    196,   4)
PF_FIELD(PF_InData,                   serial_num,                       104,   4,    200,   4)
PF_FIELD(PF_InData,                   appl_id,                          108,   4,    204,   4)
PF_FIELD(PF_InData,                   num_params,                       112,   4,    208,   4)
PF_FIELD(PF_InData,                   reserved,                         116,   4,    212,   4)
PF_FIELD(PF_InData,                   what_cpu,                         120,   4,    216,   4)
PF_FIELD(PF_InData,                   what_fpu,                         124,   4,    220,   4)
PF_FIELD_LEGACY(PF_InData,            qd_globals,                       128,   4)
PF_FIELD(PF_InData,                   current_time,                     132,   4,    224,   4)
PF_FIELD(PF_InData,                   time_step,                        136,   4,    228,   4)
PF_FIELD(PF_InData,                   total_time,                       140,   4,    232,   4)
PF_FIELD(PF_InData,                   local_time_step,                  144,   4,    236,   4)
PF_FIELD(PF_InData,                   time_scale,                       148,   4,    240,   4)
PF_FIELD(PF_InData,                   field,                            152,   4,    244,   4)
PF_FIELD(PF_InData,                   shutter_angle,                    156,   4,    248,   4)
PF_FIELD(PF_InData,                   width,                            160,   4,    252,   4)
PF_FIELD(PF_InData,                   height,                           164,   4,    256,   4)
PF_FIELD(PF_InData,                   extent_hint,                      168,   8,    260,  16)
PF_FIELD(PF_InData,                   output_origin_x,                  176,   4,    276,   4)
PF_FIELD(PF_InData,                   output_origin_y,                  180,   4,    280,   4)
PF_FIELD(PF_InData,                   downsample_x,                     184,   8,    284,   8)
PF_FIELD(PF_InData,                   downsample_y,                     192,   8,    292,   8)
PF_FIELD(PF_InData,                   pixel_aspect_ratio,               200,   8,    300,   8)
PF_FIELD(PF_InData,                   in_flags,                         208,   4,    308,   4)
PF_FIELD(PF_InData,                   global_data,                      212,   4,    312,   8)
PF_FIELD(PF_InData,                   sequence_data,                    216,   4,    320,   8)
PF_FIELD(PF_InData,                   frame_data,                       220,   4,    328,   8)
PF_FIELD(PF_InData,                   start_sampL,                      224,   4,    336,   4)
PF_FIELD(PF_InData,                   dur_sampL,                        228,   4,    340,   4)
PF_FIELD(PF_InData,                   total_sampL,                      232,   4,    344,   4)
PF_FIELD(PF_InData,                   src_snd,                          236,  22,    352,  32)
PF_FIELD(PF_InData,                   pica_basicP,                      258,   4,    384,   8)
PF_FIELD(PF_InData,                   pre_effect_source_origin_x,       262,   4,    392,   4)
PF_FIELD(PF_InData,                   pre_effect_source_origin_y,       266,   4,    396,   4)
PF_FIELD(PF_InData,                   shutter_phase,                    270,   4,    400,   4)
PF_RECORD_SIZE(PF_InData,                                               274,   2,    408,   8)

/* PF_OutData */
PF_FIELD(PF_OutData,                  my_version,                         0,   4,      0,   4)
PF_FIELD(PF_OutData,                  name,                               4,  32,      4,  32)
PF_FIELD(PF_OutData,                  global_data,                       36,   4,     40,   8)
PF_FIELD(PF_OutData,                  num_params,                        40,   4,     48,   4)
PF_FIELD(PF_OutData,                  sequence_data,                     44,   4,     56,   8)
PF_FIELD(PF_OutData,                  flat_sdata_size,                   48,   4,     64,   4)
PF_FIELD(PF_OutData,                  frame_data,                        52,   4,     72,   8)
PF_FIELD(PF_OutData,                  width,                             56,   4,     80,   4)
PF_FIELD(PF_OutData,                  height,                            60,   4,     84,   4)
PF_FIELD(PF_OutData,                  origin,                            64,   4,     88,   8)
PF_FIELD(PF_OutData,                  out_flags,                         68,   4,     96,   4)
PF_FIELD(PF_OutData,                  return_msg,                        72, 256,    100, 256)
PF_FIELD(PF_OutData,                  start_sampL,                      328,   4,    356,   4)
PF_FIELD(PF_OutData,                  dur_sampL,                        332,   4,    360,   4)
PF_FIELD(PF_OutData,                  dest_snd,                         336,  22,    368,  32)
PF_FIELD(PF_OutData,                  out_flags2,                       358,   4,    400,   4)
PF_RECORD_SIZE(PF_OutData,                                              362,   2,    408,   8)

/* PF_Pixel16 */
PF_FIELD(PF_Pixel16,                  alpha,                              0,   2,      0,   2)
PF_FIELD(PF_Pixel16,                  red,                                2,   2,      2,   2)
PF_FIELD(PF_Pixel16,                  green,                              4,   2,      4,   2)
PF_FIELD(PF_Pixel16,                  blue,                               6,   2,      6,   2)
PF_RECORD_SIZE(PF_Pixel16,                                                8,   2,      8,   2)

/* PF_PixelFloat */
PF_FIELD(PF_PixelFloat,               alpha,                              0,   4,      0,   4)
PF_FIELD(PF_PixelFloat,               red,                                4,   4,      4,   4)
PF_FIELD(PF_PixelFloat,               green,                              8,   4,      8,   4)
PF_FIELD(PF_PixelFloat,               blue,                              12,   4,     12,   4)
PF_RECORD_SIZE(PF_PixelFloat,                                            16,   2,     16,   4)

/* The current generation alone: SmartFX and the suites (offset, size). */
#if !PF_LEGACY_RECORDS
/* PF_RenderRequest */
PF_FIELD_AT(PF_RenderRequest,         rect,                               0,  16)
PF_FIELD_AT(PF_RenderRequest,         field,                             16,   4)
PF_FIELD_AT(PF_RenderRequest,         channel_mask,                      20,   4)
PF_FIELD_AT(PF_RenderRequest,         preserve_rgb_of_zero_alpha,        24,   1)
PF_FIELD_AT(PF_RenderRequest,         unused,                            25,   3)
PF_FIELD_AT(PF_RenderRequest,         reserved,                          28,  16)
PF_RECORD_AT(PF_RenderRequest,                                           44,   4)

/* PF_PreRenderExtra */
PF_FIELD_AT(PF_PreRenderExtra,        input,                              0,   8)
PF_FIELD_AT(PF_PreRenderExtra,        output,                             8,   8)
PF_FIELD_AT(PF_PreRenderExtra,        cb,                                16,   8)
PF_RECORD_AT(PF_PreRenderExtra,                                          24,   8)

/* PF_PreRenderInput */
PF_FIELD_AT(PF_PreRenderInput,        output_request,                     0,  44)
PF_FIELD_AT(PF_PreRenderInput,        bitdepth,                          44,   2)
PF_FIELD_AT(PF_PreRenderInput,        gpu_data,                          48,   8)
PF_FIELD_AT(PF_PreRenderInput,        what_gpu,                          56,   4)
PF_FIELD_AT(PF_PreRenderInput,        device_index,                      60,   4)
PF_RECORD_AT(PF_PreRenderInput,                                          64,   8)

/* PF_PreRenderOutput */
PF_FIELD_AT(PF_PreRenderOutput,       result_rect,                        0,  16)
PF_FIELD_AT(PF_PreRenderOutput,       max_result_rect,                   16,  16)
PF_FIELD_AT(PF_PreRenderOutput,       solid,                             32,   1)
PF_FIELD_AT(PF_PreRenderOutput,       reserved,                          33,   1)
PF_FIELD_AT(PF_PreRenderOutput,       flags,                             34,   2)
PF_FIELD_AT(PF_PreRenderOutput,       pre_render_data,                   40,   8)
PF_FIELD_AT(PF_PreRenderOutput,       delete_pre_render_data_func,       48,   8)
PF_RECORD_AT(PF_PreRenderOutput,                                         56,   8)

/* PF_PreRenderCallbacks */
PF_FIELD_AT(PF_PreRenderCallbacks,    checkout_layer,                     0,   8)
PF_FIELD_AT(PF_PreRenderCallbacks,    GuidMixInPtr,                       8,   8)
PF_RECORD_AT(PF_PreRenderCallbacks,                                      16,   8)

/* PF_CheckoutResult */
PF_FIELD_AT(PF_CheckoutResult,        result_rect,                        0,  16)
PF_FIELD_AT(PF_CheckoutResult,        max_result_rect,                   16,  16)
PF_FIELD_AT(PF_CheckoutResult,        par,                               32,   8)
PF_FIELD_AT(PF_CheckoutResult,        solid,                             40,   1)
PF_FIELD_AT(PF_CheckoutResult,        reservedB,                         41,   3)
PF_FIELD_AT(PF_CheckoutResult,        ref_width,                         44,   4)
PF_FIELD_AT(PF_CheckoutResult,        ref_height,                        48,   4)
PF_FIELD_AT(PF_CheckoutResult,        reserved,                          52,  24)
PF_RECORD_AT(PF_CheckoutResult,                                          76,   4)

/* PF_SmartRenderExtra */
PF_FIELD_AT(PF_SmartRenderExtra,      input,                              0,   8)
PF_FIELD_AT(PF_SmartRenderExtra,      cb,                                 8,   8)
PF_RECORD_AT(PF_SmartRenderExtra,                                        16,   8)

/* PF_SmartRenderInput */
PF_FIELD_AT(PF_SmartRenderInput,      output_request,                     0,  44)
PF_FIELD_AT(PF_SmartRenderInput,      bitdepth,                          44,   2)
PF_FIELD_AT(PF_SmartRenderInput,      pre_render_data,                   48,   8)
PF_FIELD_AT(PF_SmartRenderInput,      gpu_data,                          56,   8)
PF_FIELD_AT(PF_SmartRenderInput,      what_gpu,                          64,   4)
PF_FIELD_AT(PF_SmartRenderInput,      device_index,                      68,   4)
PF_RECORD_AT(PF_SmartRenderInput,                                        72,   8)

/* PF_SmartRenderCallbacks */
PF_FIELD_AT(PF_SmartRenderCallbacks,  checkout_layer_pixels,              0,   8)
PF_FIELD_AT(PF_SmartRenderCallbacks,  checkin_layer_pixels,               8,   8)
PF_FIELD_AT(PF_SmartRenderCallbacks,  checkout_output,                   16,   8)
PF_RECORD_AT(PF_SmartRenderCallbacks,                                    24,   8)

/* SPBasicSuite */
PF_FIELD_AT(SPBasicSuite,             AcquireSuite,                       0,   8)
PF_FIELD_AT(SPBasicSuite,             ReleaseSuite,                       8,   8)
PF_FIELD_AT(SPBasicSuite,             IsEqual,                           16,   8)
PF_FIELD_AT(SPBasicSuite,             AllocateBlock,                     24,   8)
PF_FIELD_AT(SPBasicSuite,             FreeBlock,                         32,   8)
PF_FIELD_AT(SPBasicSuite,             ReallocateBlock,                   40,   8)
PF_FIELD_AT(SPBasicSuite,             Undefined,                         48,   8)
PF_RECORD_AT(SPBasicSuite,                                               56,   8)

/* PF_WorldSuite1, PF_WorldSuite2 */
PF_FIELD_AT(PF_WorldSuite1,           new_world,                          0,   8)
PF_FIELD_AT(PF_WorldSuite1,           dispose_world,                      8,   8)
PF_RECORD_AT(PF_WorldSuite1,                                             16,   8)
PF_FIELD_AT(PF_WorldSuite2,           PF_NewWorld,                        0,   8)
PF_FIELD_AT(PF_WorldSuite2,           PF_DisposeWorld,                    8,   8)
PF_FIELD_AT(PF_WorldSuite2,           PF_GetPixelFormat,                 16,   8)
PF_RECORD_AT(PF_WorldSuite2,                                             24,   8)
PF_RECORD_AT(PF_PixelFormatSuite2,                                       16,   8)

/* The sampling suites */
PF_FIELD_AT(PF_Sampling8Suite1,       nn_sample,                          0,   8)
PF_FIELD_AT(PF_Sampling8Suite1,       subpixel_sample,                    8,   8)
PF_FIELD_AT(PF_Sampling8Suite1,       area_sample,                       16,   8)
PF_RECORD_AT(PF_Sampling8Suite1,                                         24,   8)
PF_FIELD_AT(PF_Sampling16Suite1,      nn_sample16,                        0,   8)
PF_FIELD_AT(PF_Sampling16Suite1,      subpixel_sample16,                  8,   8)
PF_FIELD_AT(PF_Sampling16Suite1,      area_sample16,                     16,   8)
PF_RECORD_AT(PF_Sampling16Suite1,                                        24,   8)
PF_FIELD_AT(PF_SamplingFloatSuite1,   nn_sample_float,                    0,   8)
PF_FIELD_AT(PF_SamplingFloatSuite1,   subpixel_sample_float,              8,   8)
PF_FIELD_AT(PF_SamplingFloatSuite1,   area_sample_float,                 16,   8)
PF_RECORD_AT(PF_SamplingFloatSuite1,                                     24,   8)

/* The pixel data suites */
PF_FIELD_AT(PF_PixelDataSuite1,       get_pixel_data8,                    0,   8)
PF_FIELD_AT(PF_PixelDataSuite1,       get_pixel_data16,                   8,   8)
PF_FIELD_AT(PF_PixelDataSuite1,       get_pixel_data_float,              16,   8)
PF_RECORD_AT(PF_PixelDataSuite1,                                         24,   8)
PF_FIELD_AT(PF_PixelDataSuite2,       get_pixel_data_float_gpu,          24,   8)
PF_RECORD_AT(PF_PixelDataSuite2,                                         32,   8)

/* The iteration suites */
PF_FIELD_AT(PF_Iterate8Suite1,        iterate_generic,                   32,   8)
PF_RECORD_AT(PF_Iterate8Suite1,                                          40,   8)
PF_FIELD_AT(PF_Iterate16Suite1,       iterate_origin_non_clip_src,       16,   8)
PF_RECORD_AT(PF_Iterate16Suite1,                                         24,   8)
PF_FIELD_AT(PF_IterateFloatSuite1,    iterate_origin_non_clip_src,       16,   8)
PF_RECORD_AT(PF_IterateFloatSuite1,                                      24,   8)

/* PF_WorldTransformSuite1 */
PF_FIELD_AT(PF_WorldTransformSuite1,  convolve,                          16,   8)
PF_FIELD_AT(PF_WorldTransformSuite1,  copy,                              24,   8)
PF_FIELD_AT(PF_WorldTransformSuite1,  copy_hq,                           32,   8)
PF_FIELD_AT(PF_WorldTransformSuite1,  transform_world,                   48,   8)
PF_RECORD_AT(PF_WorldTransformSuite1,                                    56,   8)

/* PF_FillMatteSuite2 */
PF_FIELD_AT(PF_FillMatteSuite2,       fill,                               0,   8)
PF_FIELD_AT(PF_FillMatteSuite2,       fill16,                             8,   8)
PF_FIELD_AT(PF_FillMatteSuite2,       fill_float,                        16,   8)
PF_FIELD_AT(PF_FillMatteSuite2,       premultiply_color_float,           48,   8)
PF_RECORD_AT(PF_FillMatteSuite2,                                         56,   8)

/* PF_EffectSequenceDataSuite1 */
PF_FIELD_AT(PF_EffectSequenceDataSuite1, PF_GetConstSequenceData,         0,   8)
PF_RECORD_AT(PF_EffectSequenceDataSuite1,                                 8,   8)

#endif

/* clang-format on */

#undef PF_FIELD
#undef PF_FIELD_LEGACY
#undef PF_FIELD_CURRENT
#undef PF_RECORD_SIZE
#undef PF_FIELD_AT
#undef PF_RECORD_AT
#undef PF_LAYOUT_ASSERT

#endif
