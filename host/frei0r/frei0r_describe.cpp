// Writes the files by which Kdenlive and Shotcut list one frei0r filter: a
// Kdenlive effect description (XML) and a Shotcut filter (meta.qml and
// ui.qml). Both come from the filter's own parameter table (Slots), read off
// the loaded module as the filter reads it, so names, defaults and the 0..1
// mapping are the filter's own.
//
//   hazmora_frei0r_describe MODULE FILTER EFFECT SUMMARY KDENLIVE_XML SHOTCUT_DIR
//
// MLT sets doubles, booleans, colours and strings by name, but no
// positions: points are offered through their X and Y doubles.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixed_point.h"
#include "frei0r_params.h"
#include "host.h"

namespace {

namespace f0r = hz::frei0r;

// A number as short as it can be written without an exponent and still read
// back the same.
std::string PlainNumber(double v) {
    char text[32];
    for (int digits = 1; digits <= 17; ++digits) {
        snprintf(text, sizeof text, "%.*g", digits, v);
        if (std::strtod(text, nullptr) == v && !strchr(text, 'e')) break;
    }
    return text;
}

// Handles one character at a time, so the "&" of an inserted entity is not escaped again. The
// apostrophe may stay, because the attributes written here are set in double quotes.
std::string Xml(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// A QML string literal.
std::string Quoted(const std::string& text) {
    // Backslashes and single quotes get a backslash in front, so it's becomes 'it\'s'.
    std::string out = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

// One control of the editors: what a frei0r double, boolean or colour shows.
struct Control {
    // The kind decides which fields count. Value uses the numbers and the suffix, Check only
    // unit_default, List unit_default and choices, Colour only colour_default.
    enum Kind { Value, Check, Colour, List } kind = Value;
    std::string name;     // the frei0r (MLT property) name
    std::string label;    // what the editor shows
    std::string comment;  // the filter's explanation
    // Numbers: shown as `low + unit x (high - low)`, the editor's value
    // range being low..high; Kdenlive shows `unit x factor`.
    double low = 0, high = 1, factor = 1;
    double shown_min = 0, shown_max = 1;  // Kdenlive's min and max, in shown units
    int decimals = 2;
    // When false, Kdenlive is told the parameter is constant and offers no keyframes.
    bool animated = true;
    bool rate = false;  // the frame rate: Shotcut gives the project's
    // Starts with a space, as Shotcut appends it directly to the number; the Kdenlive writer cuts
    // that space off.
    std::string suffix;
    // Mostly a fraction of low..high; for the frame rate it is frames a second.
    double unit_default = 0;  // the filter's default in its own units
    std::vector<std::string> choices;
    std::string colour_default;  // #RRGGBB
};

// The frame rate: shown as frames a second; the filter takes them in thousands.
Control FrameRateControl(Control c) {
    c.low = 0;
    c.high = c.factor = f0r::kMaxFrameRate;
    c.shown_min = 1;
    c.shown_max = f0r::kMaxFrameRate;
    c.decimals = 3;
    c.animated = false;
    c.rate = true;
    c.unit_default = f0r::UnitFromFrameRate(f0r::kDefaultFrameRate);
    return c;
}

// One half of a point: percent of the frame, as the module declares its points.
Control PointHalfControl(Control c, const hz::ParamInfo& p, bool across) {
    c.high = c.factor = c.shown_max = 100;
    c.suffix = " %";
    c.unit_default = f0r::UnitFromPercent(across ? p.def.u.td.x_dephault : p.def.u.td.y_dephault);
    return c;
}

Control SliderControl(Control c, const PF_FixedSliderDef& d) {
    c.low = FixedToDouble(d.slider_min);
    c.high = FixedToDouble(d.slider_max);
    c.decimals = d.precision;
    c.unit_default = f0r::UnitFromSlider(d, d.dephault);
    if (d.slider_min == 0 && d.slider_max > 0) {
        // Kdenlive multiplies by its factor only: the real value
        // where the range starts at 0, percent of the range elsewhere.
        c.factor = c.shown_max = c.high;
    } else {
        c.factor = c.shown_max = 100;
        c.suffix = " %";
        c.comment = "shown in percent of " + hz::FormatFixed(d.slider_min) + " to " + hz::FormatFixed(d.slider_max) +
                    "; " + c.comment;
    }
    return c;
}

// A parameter of one slot of its own; false for a kind offered otherwise (a
// point, through its halves).
bool ParamControl(Control c, const hz::ParamInfo& p, Control* out) {
    switch (p.kind) {
    case PF_Param_FIX_SLIDER: c = SliderControl(c, p.def.u.fd); break;
    case PF_Param_ANGLE:
        c.low = 0;
        c.high = c.factor = 360;
        c.shown_min = -360;
        c.shown_max = 360;
        c.decimals = 1;
        c.suffix = " degrees";
        c.unit_default = f0r::UnitFromAngle(p.def.u.ad.dephault);
        break;
    case PF_Param_CHECKBOX:
        c.kind = Control::Check;
        c.unit_default = p.def.u.bd.dephault ? 1 : 0;
        break;
    case PF_Param_POPUP:
        c.kind = Control::List;
        c.choices = p.choices;
        c.unit_default = f0r::UnitFromChoice(p.def.u.pd.dephault, p.def.u.pd.num_choices);
        break;
    case PF_Param_COLOR: {
        c.kind = Control::Colour;
        char text[8];
        snprintf(text, sizeof text, "#%02x%02x%02x", p.def.u.cd.dephault.red, p.def.u.cd.dephault.green,
                 p.def.u.cd.dephault.blue);
        c.colour_default = text;
        break;
    }
    default: return false;
    }
    *out = c;
    return true;
}

std::vector<Control> Controls(const hz::Module& module, const std::vector<f0r::Slot>& slots) {
    std::vector<Control> controls;
    for (const f0r::Slot& s : slots) {
        Control c;
        c.name = s.name;
        c.label = s.name;
        c.comment = s.explanation;
        if (s.role == f0r::Role::FrameRate) {
            controls.push_back(FrameRateControl(c));
            continue;
        }
        // A popup is offered by its step, its name being the same choice.
        if (s.role == f0r::Role::ChoiceName) continue;
        const hz::ParamInfo& p = module.params[static_cast<size_t>(s.index - 1)];
        if (s.role == f0r::Role::PointX || s.role == f0r::Role::PointY)
            controls.push_back(PointHalfControl(c, p, s.role == f0r::Role::PointX));
        else if (Control made; ParamControl(c, p, &made)) controls.push_back(made);
    }
    return controls;
}

std::string KdenliveEffect(const std::string& filter, const std::string& title, const std::string& summary,
                           const std::vector<Control>& controls) {
    std::ostringstream out;
    std::string service = "frei0r." + filter;
    out << "<?xml version=\"1.0\"?>\n<!DOCTYPE kpartgui>\n";
    out << "<effect LC_NUMERIC=\"C\" tag=\"" << Xml(service) << "\" id=\"" << Xml(service) << "\">\n";
    out << "    <name>" << Xml(title) << "</name>\n";
    out << "    <description>" << Xml(summary) << "</description>\n";
    out << "    <author>Hazmora</author>\n";
    for (const Control& c : controls) {
        out << "    <parameter";
        switch (c.kind) {
        case Control::Value:
            out << " type=\"" << (c.animated ? "animated" : "constant") << "\" name=\"" << Xml(c.name)
                << "\" default=\"" << PlainNumber(c.unit_default) << "\" min=\"" << PlainNumber(c.shown_min)
                << "\" max=\"" << PlainNumber(c.shown_max) << "\" factor=\"" << PlainNumber(c.factor)
                << "\" decimals=\"" << c.decimals << "\"";
            if (!c.suffix.empty()) out << " suffix=\"" << Xml(c.suffix.substr(1)) << "\"";
            out << ">\n";
            break;
        case Control::Check:
            out << " type=\"bool\" name=\"" << Xml(c.name) << "\" default=\"" << PlainNumber(c.unit_default) << "\">\n";
            break;
        case Control::Colour:
            out << " type=\"color\" name=\"" << Xml(c.name) << "\" default=\"0x" << c.colour_default.substr(1)
                << "ff\">\n";
            break;
        case Control::List: {
            std::string values, names;
            int n = static_cast<int>(c.choices.size());
            for (int i = 0; i < n; ++i) {
                values += (i ? ";" : "") + PlainNumber(f0r::UnitFromChoice(i + 1, n));
                names += (i ? "," : "") + c.choices[static_cast<size_t>(i)];
            }
            out << " type=\"list\" name=\"" << Xml(c.name) << "\" default=\"" << PlainNumber(c.unit_default)
                << "\" paramlist=\"" << Xml(values) << "\">\n";
            out << "        <paramlistdisplay>" << Xml(names) << "</paramlistdisplay>\n";
            break;
        }
        }
        out << "        <name>" << Xml(c.label) << "</name>\n";
        out << "        <comment>" << Xml(c.comment) << "</comment>\n";
        out << "    </parameter>\n";
    }
    out << "</effect>\n";
    return out.str();
}

// The entry by which Shotcut lists the filter. The name 'ui.qml' has to match the file that main
// writes into the same folder.
std::string ShotcutMeta(const std::string& filter, const std::string& title, const std::string& summary) {
    std::ostringstream out;
    out << "import QtQuick 2.0\nimport org.shotcut.qml 1.0\n\n";
    out << "Metadata {\n";
    out << "    type: Metadata.Filter\n";
    out << "    name: " << Quoted(title) << "\n";
    out << "    keywords: " << Quoted("hazmora " + summary) << "\n";
    out << "    mlt_service: " << Quoted("frei0r." + filter) << "\n";
    out << "    qml: 'ui.qml'\n";
    out << "}\n";
    return out.str();
}

// What one control adds to Shotcut's page: its line of the defaults a new
// filter gets, its line of showing the filter's values, and its row.
struct ShotcutParts {
    std::ostringstream set_defaults, show, rows;
};

void ShotcutDefault(const Control& c, const std::string& name, ShotcutParts* parts) {
    if (c.kind == Control::Colour)
        parts->set_defaults << "            filter.set(" << name << ", " << Quoted(c.colour_default) << ");\n";
    else if (c.rate)
        // The project's own rate, so that the effect's frames are the clip's.
        parts->set_defaults << "            filter.set(" << name << ", profile.fps / " << PlainNumber(c.high) << ");\n";
    else parts->set_defaults << "            filter.set(" << name << ", " << PlainNumber(c.unit_default) << ");\n";
}

void ShotcutValue(const Control& c, const std::string& id, const std::string& name, ShotcutParts* parts) {
    bool rate = c.rate;
    std::string low = PlainNumber(c.low), span = PlainNumber(c.high - c.low);
    double shown_min = rate ? c.shown_min : c.low, shown_max = rate ? c.shown_max : c.high;
    std::string value = "filter.getDouble(" + name + ")";
    // A rate saved in frames a second by earlier versions is shown as it is.
    if (rate)
        parts->show << "        " << id << ".value = " << value << " > 1 ? " << value << " : " << value << " * " << span
                    << ";\n";
    else parts->show << "        " << id << ".value = " << low << " + " << value << " * " << span << ";\n";
    std::ostringstream& rows = parts->rows;
    rows << "        Shotcut.SliderSpinner {\n            id: " << id << "\n"
         << "            minimumValue: " << PlainNumber(shown_min) << "\n"
         << "            maximumValue: " << PlainNumber(shown_max) << "\n"
         << "            decimals: " << c.decimals << "\n";
    if (!c.suffix.empty() && c.suffix != " %") rows << "            suffix: " << Quoted(c.suffix) << "\n";
    rows << "            onValueChanged: if (!blockUpdate) filter.set(" << name << ", "
         << "(value - " << low << ") / " << span << ")\n        }\n";
    std::string shown_default = rate ? "profile.fps" : PlainNumber(c.low + c.unit_default * (c.high - c.low));
    rows << "        Shotcut.UndoButton {\n            onClicked: " << id << ".value = " << shown_default
         << "\n        }\n";
}

void ShotcutCheck(const Control& c, const std::string& id, const std::string& name, ShotcutParts* parts) {
    parts->show << "        " << id << ".checked = filter.getDouble(" << name << ") >= 0.5;\n";
    parts->rows << "        CheckBox {\n            id: " << id << "\n"
                << "            onCheckedChanged: if (!blockUpdate) filter.set(" << name << ", checked ? 1 : 0)\n"
                << "        }\n";
    parts->rows << "        Shotcut.UndoButton {\n            onClicked: " << id
                << ".checked = " << (c.unit_default >= 0.5 ? "true" : "false") << "\n        }\n";
}

void ShotcutColour(const Control& c, const std::string& id, const std::string& name, ShotcutParts* parts) {
    parts->show << "        " << id << ".value = filter.getColor(" << name << ");\n";
    parts->rows << "        Shotcut.ColorPicker {\n            id: " << id << "\n"
                << "            onValueChanged: if (!blockUpdate) filter.set(" << name << ", value)\n        }\n";
    parts->rows << "        Shotcut.UndoButton {\n            onClicked: " << id
                << ".value = " << Quoted(c.colour_default) << "\n        }\n";
}

void ShotcutList(const Control& c, const std::string& id, const std::string& name, ShotcutParts* parts) {
    int last = static_cast<int>(c.choices.size()) - 1;
    std::string model;
    for (const std::string& choice : c.choices) model += (model.empty() ? "" : ", ") + Quoted(choice);
    parts->show << "        " << id << ".currentIndex = Math.round(filter.getDouble(" << name << ") * " << last
                << ");\n";
    std::ostringstream& rows = parts->rows;
    rows << "        Shotcut.ComboBox {\n            id: " << id << "\n"
         << "            implicitWidth: 180\n"
         << "            model: [" << model << "]\n"
         << "            onActivated: filter.set(" << name << ", "
         << (last > 0 ? "currentIndex / " + std::to_string(last) : std::string("0")) << ")\n        }\n";
    int dflt = static_cast<int>(c.unit_default * last + 0.5);
    rows << "        Shotcut.UndoButton {\n            onClicked: {\n"
         << "                " << id << ".currentIndex = " << dflt << ";\n"
         << "                filter.set(" << name << ", " << PlainNumber(c.unit_default) << ");\n"
         << "            }\n        }\n";
}

// One row per control: a label, the control and a button back to the
// default. The values go to the filter in its own units.
std::string ShotcutUi(const std::vector<Control>& controls) {
    ShotcutParts parts;
    for (size_t i = 0; i < controls.size(); ++i) {
        const Control& c = controls[i];
        std::string id = "control" + std::to_string(i);
        std::string name = Quoted(c.name);
        ShotcutDefault(c, name, &parts);
        parts.rows << "        Label {\n            text: " << Quoted(c.label) << "\n"
                   << "            Layout.alignment: Qt.AlignRight\n        }\n";
        switch (c.kind) {
        case Control::Value: ShotcutValue(c, id, name, &parts); break;
        case Control::Check: ShotcutCheck(c, id, name, &parts); break;
        case Control::Colour: ShotcutColour(c, id, name, &parts); break;
        case Control::List: ShotcutList(c, id, name, &parts); break;
        }
    }
    std::ostringstream out;
    out << "import QtQuick 2.12\nimport QtQuick.Controls 2.12\nimport QtQuick.Layouts 1.12\n"
        << "import Shotcut.Controls 1.0 as Shotcut\n\n";
    out << "Item {\n";
    out << "    property bool blockUpdate: true\n\n";
    out << "    function setControls() {\n        blockUpdate = true;\n"
        << parts.show.str() << "        blockUpdate = false;\n    }\n\n";
    out << "    width: 350\n    height: " << 16 + 36 * controls.size() << "\n";
    out << "    Component.onCompleted: {\n        if (filter.isNew) {\n"
        << parts.set_defaults.str() << "        }\n"
        << "        setControls();\n    }\n\n";
    out << "    GridLayout {\n        columns: 3\n        anchors.fill: parent\n        anchors.margins: 8\n\n";
    out << parts.rows.str();
    out << "        Item {\n            Layout.fillHeight: true\n        }\n    }\n\n";
    out << "    Connections {\n        function onChanged() {\n            setControls();\n        }\n\n"
        << "        target: filter\n    }\n}\n";
    return out.str();
}

bool Write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the test, so that one check covers opening, writing and the final flush.
    out.close();
    if (!out) {
        fprintf(stderr, "hazmora_frei0r_describe: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The program's name and six arguments.
    if (argc != 7) {
        fprintf(stderr, "usage: hazmora_frei0r_describe MODULE FILTER EFFECT SUMMARY KDENLIVE_XML SHOTCUT_DIR\n");
        return 2;
    }
    std::string module_path = argv[1], filter = argv[2], effect = argv[3], summary = argv[4], kdenlive = argv[5],
                shotcut = argv[6];
    hz::Module module;
    std::string error = hz::LoadModule(module_path, &module);
    if (!error.empty()) {
        fprintf(stderr, "hazmora_frei0r_describe: %s\n", error.c_str());
        return 4;
    }
    std::vector<f0r::Slot> slots = f0r::Slots(module);
    std::vector<Control> controls = Controls(module, slots);
    // The controls own their strings and numbers, so the module is no longer needed; slots and
    // controls had to be read before this.
    hz::UnloadModule(&module);
    // Checked before the first file is written, so a refused choice leaves the output untouched.
    for (const Control& c : controls)
        for (const std::string& choice : c.choices)
            if (choice.find(',') != std::string::npos) {
                // Kdenlive's list of choice names is separated by commas.
                fprintf(stderr, "hazmora_frei0r_describe: %s: the choice \"%s\" holds a comma\n", filter.c_str(),
                        choice.c_str());
                return 1;
            }
    std::string title = "Hazmora " + effect;
    // Stops at the first file that fails; those written before it stay. The Shotcut folder has to
    // exist already, since opening a file does not create it.
    bool ok = Write(kdenlive, KdenliveEffect(filter, title, summary, controls)) &&
              Write(shotcut + "/meta.qml", ShotcutMeta(filter, title, summary)) &&
              Write(shotcut + "/ui.qml", ShotcutUi(controls));
    return ok ? 0 : 5;
}
