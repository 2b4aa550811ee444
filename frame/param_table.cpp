/*
 * Turns an effect's constant parameter table into declarations the host receives one at a time.
 * DeclareParams clears a shared record, sets its kind and name, has FillDeclaration write the part
 * that depends on the kind, then passes it on. Row order alone decides parameter order, since the
 * rows' index field is not read here.
 */
#include "param_table.h"

#include <cstring>

#include "frame.h"

namespace {

// Fills the record of one parameter's kind; the record is zeroed and named.
void FillDeclaration(const ParamSpec& spec, PF_ParamDef* def) {
    switch (spec.kind) {
    case PF_Param_FIX_SLIDER: {
        PF_FixedSliderDef& fd = def->u.fd;
        // Slider numbers become 16.16 fixed point: a default of 28 is stored as 28 x 65536 =
        // 1835008.
        fd.value = fd.dephault = FixedFromDouble(spec.slider.value);
        fd.valid_min = FixedFromDouble(spec.slider.valid.min);
        fd.valid_max = FixedFromDouble(spec.slider.valid.max);
        fd.slider_min = FixedFromDouble(spec.slider.range.min);
        fd.slider_max = FixedFromDouble(spec.slider.range.max);
        fd.precision = static_cast<int16_t>(spec.slider.precision);
        fd.display_flags = static_cast<int16_t>(spec.slider.display_flags);
        break;
    }
    case PF_Param_ANGLE: def->u.ad.value = def->u.ad.dephault = FixedFromDouble(spec.angle.degrees); break;
    case PF_Param_CHECKBOX:
        def->u.bd.value = def->u.bd.dephault = spec.checkbox.checked ? 1 : 0;
        // Only the pointer is stored, so the label must outlive this call; the table's string
        // literals do.
        def->u.bd.u.nameptr = spec.checkbox.label;
        break;
    case PF_Param_COLOR: {
        PF_Pixel colour;
        colour.alpha = 0;
        colour.red = spec.color.red;
        colour.green = spec.color.green;
        colour.blue = spec.color.blue;
        def->u.cd.value = def->u.cd.dephault = colour;
        break;
    }
    case PF_Param_POINT:
        def->u.td.x_value = def->u.td.x_dephault = FixedFromDouble(spec.point.x_percent);
        def->u.td.y_value = def->u.td.y_dephault = FixedFromDouble(spec.point.y_percent);
        def->u.td.restrict_bounds = 0;
        break;
    case PF_Param_POPUP:
        // For "A|B|C" with default "B" this gives 3 choices and default 2.
        def->u.pd.num_choices = static_cast<int16_t>(ChoiceCount(spec.popup.choices));
        def->u.pd.value = def->u.pd.dephault =
            static_cast<int16_t>(ChoiceNumber(spec.popup.choices, spec.popup.choice));
        def->u.pd.u.namesptr = spec.popup.choices;
        break;
    // Other kinds keep a zeroed union; ParamTableMatches rejects them at compile time.
    default: break;
    }
}

}  // namespace

PF_Err DeclareParams(PF_InData* in_data, PF_OutData* out_data, const ParamSpec* table, int count) {
    // One record for the whole table: the host copies what it keeps.
    PF_ParamDef def;
    for (int i = 0; i < count; ++i) {
        // The kinds share a union, so without this a slider's bytes would show through in the next
        // row's record.
        memset(&def, 0, sizeof def);
        def.param_type = table[i].kind;
        CopyString(in_data, def.name, sizeof def.name, table[i].name);
        FillDeclaration(table[i], &def);
        // An early return leaves num_params unset.
        if (PF_Err err = PF_ADD_PARAM(in_data, -1, &def)) return err;
    }
    out_data->num_params = count + 1;
    return PF_Err_NONE;
}
