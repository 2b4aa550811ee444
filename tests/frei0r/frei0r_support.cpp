/*
 * Gives the frei0r tests their working parts: it parses the editors' XML descriptions, loads built
 * filters and drives them through their C entry points, renders the same effect straight through
 * its module, and runs outside programs. A Filter resolves the entry points when constructed, and
 * the Instance setters and Update call through those pointers, looking parameters up by name.
 * Images cross into frei0r as packed frames by ToFrame and return by FromFrame, so a filter's
 * result can be held against Reference with Identical. Failures inside the helpers are mostly
 * recorded as test failures, not thrown.
 */
#include "frei0r_support.h"

#include "catalogue.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <libxml/parser.h>
#include <libxml/tree.h>

namespace fz {

namespace {

// An absent attribute and an empty one both come back as "". libxml2 hands over a copy of the
// value, so it is freed here once the text is taken.
std::string Attribute(xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    std::string text = value ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
}

std::string Content(xmlNode* node) {
    xmlChar* value = xmlNodeGetContent(node);
    std::string text = value ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
}

// The type is tested first because the children of an element also include text nodes, such as the
// whitespace between tags.
bool Named(xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// Has the signature libxml2 wants for its generic error handler; context is the caller's error
// string. The text is appended because one message can arrive in several calls. Each piece is cut
// at 511 characters.
void Complain(void* context, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    *static_cast<std::string*>(context) += text;
}

}  // namespace

// Returns true only if libxml2 had no complaint at all: a document that parses with a warning
// still fills *effect but yields false. When there is no document, *effect is left as it was.
bool ReadKdenliveEffect(const std::string& path, EditorEffect* effect, std::string* error) {
    error->clear();
    xmlSetGenericErrorFunc(error, Complain);
    xmlDoc* doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET);
    // The handler is global state holding a pointer to the caller's string, so it is reset before
    // any return.
    xmlSetGenericErrorFunc(nullptr, nullptr);
    if (!doc) {
        if (error->empty()) *error = path + " does not parse";
        return false;
    }
    xmlNode* root = xmlDocGetRootElement(doc);
    *effect = EditorEffect();
    effect->root = root ? reinterpret_cast<const char*>(root->name) : "";
    if (root) {
        effect->tag = Attribute(root, "tag");
        effect->id = Attribute(root, "id");
        for (xmlNode* n = root->children; n; n = n->next) {
            if (Named(n, "name")) effect->title = Content(n);
            if (!Named(n, "parameter")) continue;
            EditorParam p;
            p.type = Attribute(n, "type");
            p.name = Attribute(n, "name");
            p.dflt = Attribute(n, "default");
            p.min = Attribute(n, "min");
            p.max = Attribute(n, "max");
            p.factor = Attribute(n, "factor");
            p.paramlist = Attribute(n, "paramlist");
            for (xmlNode* c = n->children; c; c = c->next) {
                // A parameter has two names: the "name" attribute, kept as p.name, and a child
                // element "name", kept as the label.
                if (Named(c, "name")) p.label = Content(c);
                if (Named(c, "paramlistdisplay")) p.paramlistdisplay = Content(c);
            }
            effect->params.push_back(p);
        }
    }
    xmlFreeDoc(doc);
    return error->empty();
}

std::string KdenliveEffectPath(const std::string& filter) {
    return std::string(HAZMORA_EDITORS_DIR) + "/kdenlive/effects/hazmora_" + filter + ".xml";
}

std::string ShotcutFilterDir(const std::string& filter) {
    return std::string(HAZMORA_EDITORS_DIR) + "/shotcut/qml/filters/hazmora_" + filter;
}

// Built on the first call and kept for the whole run, so the reference stays valid. The filter
// name is the catalogue name in lower case: an entry "Glow" would give "glow", and FilterPath then
// ends in hazmora_glow.so.
const std::vector<Effect>& Effects() {
    static const std::vector<Effect> effects = [] {
        std::vector<Effect> all;
        for (const hz::CatalogueEntry& e : hz::Catalogue()) {
            std::string filter = e.name;
            // tolower is undefined for negative values, which a plain char may hold, hence the
            // cast.
            for (char& c : filter) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            all.push_back({filter, e.module_file});
        }
        return all;
    }();
    return effects;
}

std::string FilterPath(const std::string& filter) {
    return std::string(HAZMORA_FREI0R_DIR) + "/hazmora_" + filter + ".so";
}

// T is deduced from the field that receives the address. A missing symbol leaves null and records
// a failure without stopping, so one run names every entry point that is absent.
template <typename T>
static void Symbol(void* handle, const char* name, T* out) {
    *out = handle ? reinterpret_cast<T>(dlsym(handle, name)) : nullptr;
    if (!*out) ADD_FAILURE() << "no " << name;
}

Filter::Filter(const std::string& path) {
    // Filters export the same f0r_ names; RTLD_LOCAL keeps one filter's symbols from serving
    // another loaded beside it.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        ADD_FAILURE() << dlerror();
        return;
    }
    Symbol(handle, "f0r_init", &init);
    Symbol(handle, "f0r_deinit", &deinit);
    Symbol(handle, "f0r_get_plugin_info", &plugin_info);
    Symbol(handle, "f0r_get_param_info", &param_info);
    Symbol(handle, "f0r_construct", &construct);
    Symbol(handle, "f0r_destruct", &destruct);
    Symbol(handle, "f0r_set_param_value", &set);
    Symbol(handle, "f0r_get_param_value", &get);
    Symbol(handle, "f0r_update", &update);
    if (init) init_result = init();
}

// deinit runs only after an init that succeeded, and before dlclose, since its code lives in the
// library.
Filter::~Filter() {
    if (deinit && init_result) deinit();
    if (handle) dlclose(handle);
}

f0r_plugin_info_t Filter::Info() const {
    f0r_plugin_info_t info;
    memset(&info, 0, sizeof info);
    plugin_info(&info);
    return info;
}

// frei0r addresses parameters by number, so the name is searched for among the filter's own
// descriptions on each call.
int Filter::Index(const std::string& name) const {
    int n = Info().num_params;
    for (int i = 0; i < n; ++i) {
        f0r_param_info_t p;
        memset(&p, 0, sizeof p);
        param_info(&p, i);
        if (p.name && name == p.name) return i;
    }
    ADD_FAILURE() << "no frei0r parameter " << name;
    return -1;
}

void Instance::SetDouble(const std::string& name, double v) { filter.set(instance, &v, filter.Index(name)); }

void Instance::SetColour(const std::string& name, float r, float g, float b) {
    f0r_param_color_t c;
    c.r = r;
    c.g = g;
    c.b = b;
    filter.set(instance, &c, filter.Index(name));
}

void Instance::SetPosition(const std::string& name, double x, double y) {
    f0r_param_position_t at;
    at.x = x;
    at.y = y;
    filter.set(instance, &at, filter.Index(name));
}

void Instance::SetString(const std::string& name, const std::string& text) {
    std::string copy = text;  // the filter must copy it: this one dies at once
    // A frei0r string parameter is itself a char*, so the filter is passed the address of that
    // pointer, not of the text.
    f0r_param_string s = &copy[0];
    filter.set(instance, &s, filter.Index(name));
}

hz::Image Instance::Update(double seconds, const hz::Image& input) {
    // The output starts with a marker value, so a pixel the filter never writes shows up: on a
    // little-endian machine as red 0xEF, green 0xBE, blue 0xAD, alpha 0xDE.
    std::vector<uint32_t> in = ToFrame(input), out(in.size(), 0xDEADBEEF);
    filter.update(instance, seconds, in.data(), out.data());
    return FromFrame(out, input.width, input.height);
}

// Channels are written byte by byte, so memory holds red, green, blue, alpha on any machine. Pixel
// 1, 2, 3, 4 reads as 0x04030201 on a little-endian one.
std::vector<uint32_t> ToFrame(const hz::Image& image) {
    std::vector<uint32_t> frame(image.pixels.size());
    uint8_t* to = reinterpret_cast<uint8_t*>(frame.data());
    for (const PF_Pixel& px : image.pixels) {
        to[0] = px.red;
        to[1] = px.green;
        to[2] = px.blue;
        to[3] = px.alpha;
        to += 4;
    }
    return frame;
}

// The loop follows the image's pixels, so frame must hold at least as many words.
hz::Image FromFrame(const std::vector<uint32_t>& frame, int width, int height) {
    hz::Image image = hz::MakeImage(width, height);
    const uint8_t* from = reinterpret_cast<const uint8_t*>(frame.data());
    for (PF_Pixel& px : image.pixels) {
        px.red = from[0];
        px.green = from[1];
        px.blue = from[2];
        px.alpha = from[3];
        from += 4;
    }
    return image;
}

// Renders with the module's default request, then applies the sets in the order given, after frame
// and fps are in place. A render error is recorded, and the output is returned regardless.
hz::Image Reference(const std::string& module_file, const hz::Image& input, int frame, double fps, const Sets& sets) {
    ts::LoadedModule module(module_file);
    hz::RenderRequest request = hz::DefaultRequest(*module);
    request.frame = frame;
    request.fps = fps;
    for (const auto& s : sets) ts::Set(&request, *module, input, s.first, s.second);
    hz::Image output;
    EXPECT_EQ(ts::Render(*module, input, request, &output).err, 0);
    return output;
}

// Returns the program's exit code, 127 if it could not be started, or -1 if fork failed or a
// signal ended it. argv must start with the program; log may be null, and otherwise is replaced by
// stdout and stderr together.
int Run(const std::vector<std::string>& argv, const std::vector<std::string>& environment, std::string* log) {
    std::string log_path = ts::TempPath("run.log");
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDONLY);
        if (fd < 0 || null < 0) _exit(127);
        dup2(null, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        // putenv keeps the pointer instead of copying, which holds here as the strings live until
        // exec. Only the child's environment changes, and a PATH entry already affects the lookup
        // by execvp.
        for (const std::string& e : environment) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when exec fails. _exit leaves without running the exit handlers or flushing
        // the buffers inherited from the test process.
        _exit(127);
    }
    int status = -1;
    if (pid > 0) waitpid(pid, &status, 0);
    if (log) *log = ts::FileBytes(log_path);
    std::remove(log_path.c_str());
    return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sizes are compared first, so pixels are counted only for images of equal shape.
bool Identical(const hz::Image& a, const hz::Image& b) {
    return a.width == b.width && a.height == b.height && ts::DifferingPixels(a, b) == 0;
}

}  // namespace fz
