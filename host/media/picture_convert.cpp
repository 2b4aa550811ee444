// The conversions between a file's samples and the effects' picture: depth
// (8-bit codes and floats), colour space, alpha convention, and the
// attributes' records, both ways.
#include <algorithm>
#include <cstring>

#include "picture_io_internal.h"
#include "text.h"

namespace hz::picture_io {
namespace {

uint8_t Code(float v) {
    if (!(v > 0)) return 0;
    if (v >= 1) return 255;
    return static_cast<uint8_t>(v * 255.0f + 0.5f);
}

// The channel that holds alpha: the file's word, else the last of two or four.
int AlphaChannel(const Decoded& d) {
    int channels = d.channels;
    return d.alpha_channel >= 0 && d.alpha_channel < channels ? d.alpha_channel
                                                              : (channels == 2 || channels == 4 ? channels - 1 : -1);
}

// Straight colour from associated colour, in place.
void Unpremultiply(std::vector<float>* rgba, size_t count) {
    std::vector<float>& v = *rgba;
    for (size_t i = 0; i < count; ++i) {
        float a = v[i * 4 + 3];
        for (int c = 0; c < 3; ++c) v[i * 4 + c] = a > 0 ? v[i * 4 + c] / a : 0.0f;
    }
}

// 8-bit straight colour in the working space: taken as stored.
void TakePlainBytes(const Decoded& d, Image* image) {
    int channels = d.channels, alpha = AlphaChannel(d);
    size_t count = static_cast<size_t>(d.width) * d.height;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = &d.bytes[i * channels];
        PF_Pixel& o = image->pixels[i];
        if (channels < 3) {
            o.red = o.green = o.blue = p[0];
        } else {
            o.red = p[0];
            o.green = p[1];
            o.blue = p[2];
        }
        o.alpha = alpha >= 0 ? p[alpha] : 255;
    }
}

// Four floats a pixel, R G B A, as the file holds them (opaque without alpha).
void TakeSourceValues(const Decoded& d, std::vector<float>* source) {
    int channels = d.channels, alpha = AlphaChannel(d);
    size_t count = static_cast<size_t>(d.width) * d.height;
    source->resize(count * 4);
    for (size_t i = 0; i < count; ++i) {
        float s[4];
        for (int c = 0; c < 4; ++c) {
            int from = c < 3 ? (channels < 3 ? 0 : c) : alpha;
            if (from < 0) {
                s[c] = 1.0f;
                continue;
            }
            size_t at = i * channels + static_cast<size_t>(from);
            s[c] = d.bytes.empty() ? d.floats[at] : d.bytes[at] / 255.0f;
        }
        std::copy(s, s + 4, &(*source)[i * 4]);
    }
}

// The channels beyond colour and alpha, by name and value, as read.
void TakeExtraChannels(const Decoded& d, Picture* picture) {
    int channels = d.channels, alpha = AlphaChannel(d);
    std::vector<int> extra;
    for (int c = channels < 3 ? 1 : 3; c < channels; ++c)
        if (c != alpha) extra.push_back(c);
    picture->extra_names.clear();
    picture->extra.clear();
    if (extra.empty()) return;
    for (int c : extra)
        picture->extra_names.push_back(static_cast<size_t>(c) < d.channel_names.size() ? d.channel_names[c]
                                                                                       : "channel" + std::to_string(c));
    size_t count = static_cast<size_t>(d.width) * d.height;
    picture->extra.resize(count * extra.size());
    for (size_t i = 0; i < count; ++i)
        for (size_t k = 0; k < extra.size(); ++k) {
            size_t at = i * channels + static_cast<size_t>(extra[k]);
            picture->extra[i * extra.size() + k] = d.bytes.empty() ? d.floats[at] : d.bytes[at] / 255.0f;
        }
}

// The source values straight and in `space`: what the effects are handed.
bool WorkingValues(const std::string& shown, const Picture& picture, const std::string& space,
                   std::vector<float>* working, std::string* error) {
    size_t count = picture.source.size() / 4;
    *working = picture.source;
    if (picture.info.premultiplied) Unpremultiply(working, count);
    if (!ConvertColors(working, count, picture.info.colorspace, space, error)) {
        *error = "cannot read " + shown + ": " + *error;
        return false;
    }
    return true;
}

// Marks the pixels whose colour exceeds 1 in the space worked in: a render
// held to 0 .. 1 clips them where it changes them.
void MarkAboveOne(const std::vector<float>& working, Picture* picture, PictureAttributes* attributes) {
    size_t count = working.size() / 4;
    attributes->above_one.assign(count, 0);
    for (size_t i = 0; i < count; ++i) {
        const float* w = &working[i * 4];
        if (w[0] > 1 || w[1] > 1 || w[2] > 1) {
            attributes->above_one[i] = 1;
            ++picture->info.pixels_above_one;
        }
    }
}

// The effects' 8-bit picture from the source values: straight, in the
// working space, with the pixels whose colour exceeds 1 there marked.
bool TakeWorkingCodes(const std::string& shown, Picture* picture, PictureAttributes* attributes, std::string* error) {
    std::vector<float> working;
    if (!WorkingValues(shown, *picture, kWorkingColorSpace, &working, error)) return false;
    MarkAboveOne(working, picture, attributes);
    size_t count = working.size() / 4;
    for (size_t i = 0; i < count; ++i) {
        const float* w = &working[i * 4];
        picture->image.pixels[i] = PF_Pixel{Code(w[3]), Code(w[0]), Code(w[1]), Code(w[2])};
    }
    return true;
}

// A straight value as a 16-bit channel (0 to 32768), held to 0 .. 1.
uint16_t Level16(float v) {
    if (!(v > 0)) return 0;
    if (v >= 1) return PF_MAX_CHAN16;
    return static_cast<uint16_t>(v * static_cast<float>(PF_MAX_CHAN16) + 0.5f);
}

// The effects' deep picture from the source values: straight, in the
// working space, as 16-bit levels or as the floats themselves.
bool TakeDeepValues(const std::string& shown, PixelDepth depth, Picture* picture, PictureAttributes* attributes,
                    std::string* error) {
    std::vector<float> working;
    if (!WorkingValues(shown, *picture, kWorkingColorSpace, &working, error)) return false;
    MarkAboveOne(working, picture, attributes);
    DeepImage& deep = picture->deep;
    deep.depth = depth;
    size_t count = working.size() / 4;
    deep.bytes.resize(count * PixelBytes(depth));
    if (depth == PixelDepth::kFloat) {
        PF_PixelFloat* out = reinterpret_cast<PF_PixelFloat*>(deep.bytes.data());
        for (size_t i = 0; i < count; ++i) {
            const float* w = &working[i * 4];
            out[i] = PF_PixelFloat{w[3], w[0], w[1], w[2]};
        }
        return true;
    }
    PF_Pixel16* out = reinterpret_cast<PF_Pixel16*>(deep.bytes.data());
    for (size_t i = 0; i < count; ++i) {
        const float* w = &working[i * 4];
        out[i] = PF_Pixel16{Level16(w[3]), Level16(w[0]), Level16(w[1]), Level16(w[2])};
    }
    return true;
}

// The rendered codes as straight floats in the working space.
std::vector<float> StraightValues(const Image& rendered) {
    size_t count = rendered.pixels.size();
    std::vector<float> straight(count * 4);
    for (size_t i = 0; i < count; ++i) {
        const PF_Pixel& p = rendered.pixels[i];
        float* o = &straight[i * 4];
        o[0] = p.red / 255.0f;
        o[1] = p.green / 255.0f;
        o[2] = p.blue / 255.0f;
        o[3] = p.alpha / 255.0f;
    }
    return straight;
}

// A deep render as straight floats in the space it was worked in.
std::vector<float> StraightValues(const DeepImage& rendered) {
    size_t count = static_cast<size_t>(rendered.width) * rendered.height;
    std::vector<float> straight(count * 4);
    if (rendered.depth == PixelDepth::kFloat) {
        const PF_PixelFloat* in = reinterpret_cast<const PF_PixelFloat*>(rendered.bytes.data());
        for (size_t i = 0; i < count; ++i) {
            float* o = &straight[i * 4];
            o[0] = in[i].red;
            o[1] = in[i].green;
            o[2] = in[i].blue;
            o[3] = in[i].alpha;
        }
        return straight;
    }
    const PF_Pixel16* in = reinterpret_cast<const PF_Pixel16*>(rendered.bytes.data());
    const float max = static_cast<float>(PF_MAX_CHAN16);
    for (size_t i = 0; i < count; ++i) {
        float* o = &straight[i * 4];
        o[0] = in[i].red / max;
        o[1] = in[i].green / max;
        o[2] = in[i].blue / max;
        o[3] = in[i].alpha / max;
    }
    return straight;
}

// The float pixels whose colour is held at 1: none above it, one at it, as
// an effect that renders through 8 bits leaves light it changed.
std::vector<uint8_t> HeldToOne(const DeepImage& rendered) {
    size_t count = static_cast<size_t>(rendered.width) * rendered.height;
    std::vector<uint8_t> held(count, 0);
    const PF_PixelFloat* in = reinterpret_cast<const PF_PixelFloat*>(rendered.bytes.data());
    for (size_t i = 0; i < count; ++i) {
        float top = std::max(in[i].red, std::max(in[i].green, in[i].blue));
        held[i] = top == 1.0f;
    }
    return held;
}

// Which pixels of the render are the effect's input as it was handed over.
std::vector<uint8_t> SameAsInput(const Image& rendered, const Picture& source) {
    std::vector<uint8_t> same(rendered.pixels.size(), 0);
    for (size_t i = 0; i < same.size(); ++i) same[i] = SamePixel(rendered.pixels[i], source.image.pixels[i]);
    return same;
}

std::vector<uint8_t> SameAsInput(const DeepImage& rendered, const Picture& source) {
    size_t size = PixelBytes(rendered.depth), count = rendered.bytes.size() / size;
    std::vector<uint8_t> same(count, 0);
    if (source.deep.depth != rendered.depth || source.deep.bytes.size() != rendered.bytes.size()) return same;
    for (size_t i = 0; i < count; ++i)
        same[i] = memcmp(&rendered.bytes[i * size], &source.deep.bytes[i * size], size) == 0;
    return same;
}

// Puts the source's own straight values, in `space`, where the effect left
// a pixel as it was (`same`), marking those pixels in `unchanged`; the
// changed pixels that were above 1 and are now held to 1 (`held`; null:
// every changed pixel, as the work holds to 0 .. 1) are counted in `clipped`.
bool KeepSourceValues(const Picture& source, const std::vector<uint8_t>& same, const std::vector<uint8_t>* held,
                      const std::string& space, std::vector<float>* straight, std::vector<uint8_t>* unchanged,
                      int64_t* clipped, std::string* error) {
    size_t count = same.size();
    const std::vector<uint8_t>* above = source.attributes ? &source.attributes->above_one : nullptr;
    // Only the pixels kept are converted: a warp changes nearly all.
    std::vector<size_t> kept;
    for (size_t i = 0; i < count; ++i) {
        if (same[i]) kept.push_back(i);
        else if (above && i < above->size() && (*above)[i] && (!held || (*held)[i])) ++*clipped;
    }
    std::vector<float> from_source(kept.size() * 4);
    for (size_t k = 0; k < kept.size(); ++k)
        std::copy_n(&source.source[kept[k] * 4], 4, &from_source[k * 4]);
    if (source.info.premultiplied) Unpremultiply(&from_source, kept.size());
    if (!ConvertColors(&from_source, kept.size(), source.info.colorspace, space, error)) return false;
    for (size_t k = 0; k < kept.size(); ++k) {
        (*unchanged)[kept[k]] = 1;
        std::copy_n(&from_source[k * 4], 4, &(*straight)[kept[k] * 4]);
    }
    return true;
}

// The file's values from the straight ones: flattened over the colour, or
// associated with alpha, or as they are; exactly as read where nothing
// about the encoding changed and the pixel is the source's.
void EncodeValues(const Picture& source, const WritePlan& plan, const std::vector<float>& straight,
                  const std::vector<uint8_t>& unchanged, const std::vector<float>& background,
                  std::vector<float>* values) {
    const PictureInfo& in = source.info;
    int channels = plan.channels;
    size_t count = unchanged.size();
    bool verbatim = !source.source.empty() && in.premultiplied == plan.premultiply &&
                    SameColorSpace(in.colorspace, plan.colorspace) && !plan.flatten && (channels == 4 || !in.has_alpha);
    values->resize(count * channels);
    for (size_t i = 0; i < count; ++i) {
        const float* s = &straight[i * 4];
        float* o = &(*values)[i * channels];
        if (verbatim && unchanged[i]) {
            for (int c = 0; c < channels; ++c) o[c] = source.source[i * 4 + c];
            continue;
        }
        float a = s[3];
        for (int c = 0; c < 3; ++c) {
            float v = s[c];
            if (plan.flatten) v = v * a + background[c] * (1 - a);
            else if (plan.premultiply) v = v * a;
            o[c] = v;
        }
        if (channels == 4) o[3] = a;
    }
}

// The source's extra channels after each pixel's `channels` values, as read.
void AppendExtraChannels(const Picture& source, int channels, std::vector<float>* values) {
    size_t extra = source.extra_names.size(), count = values->size() / channels;
    std::vector<float> wide(count * (channels + extra));
    for (size_t i = 0; i < count; ++i) {
        float* o = &wide[i * (channels + extra)];
        std::copy(&(*values)[i * channels], &(*values)[i * channels] + channels, o);
        std::copy(&source.extra[i * extra], &source.extra[i * extra] + extra, o + channels);
    }
    values->swap(wide);
}

}  // namespace

std::string CanonicalColorSpace(const std::string& name) {
    std::string l = Lower(name);
    if (l == "linear" || l == "scene_linear" || l == "lin_srgb" || l == "linear srgb") return "linear";
    if (l == "srgb" || l == "srgb_texture") return "sRGB";
    if (l == "rec709") return "Rec709";
    return name;
}

bool SameColorSpace(const std::string& a, const std::string& b) {
    return Lower(CanonicalColorSpace(a)) == Lower(CanonicalColorSpace(b));
}

// Nothing when the spaces agree.
bool ConvertColors(std::vector<float>* rgba, size_t count, const std::string& from, const std::string& to,
                   std::string* error) {
    if (SameColorSpace(from, to) || count == 0) return true;
    const image_library::Calls* library = Library(error);
    if (!library) return false;
    if (!library->convert(rgba->data(), count, CanonicalColorSpace(from), CanonicalColorSpace(to))) {
        *error = "cannot convert colour from \"" + from + "\" to \"" + to + "\"";
        return false;
    }
    return true;
}

bool CheckColorSpace(const std::string& name, std::string* why) {
    if (name.empty()) return false;
    if (SameColorSpace(name, kWorkingColorSpace)) return true;
    const image_library::Calls* library = Library(why);
    return library && library->known_colorspace(CanonicalColorSpace(name));
}

void SetAttribute(std::vector<Attribute>* list, const Attribute& a) {
    std::string name = Lower(a.name);
    for (Attribute& old : *list)
        if (Lower(old.name) == name) {
            old = a;
            return;
        }
    list->push_back(a);
}

void SetAttribute(std::vector<Attribute>* list, const std::string& name, float number) {
    Attribute a;
    a.name = name;
    a.is_number = true;
    a.number = number;
    SetAttribute(list, a);
}

void SetAttribute(std::vector<Attribute>* list, const std::string& name, const std::string& text) {
    Attribute a;
    a.name = name;
    a.text = text;
    SetAttribute(list, a);
}

const Attribute* FindAttribute(const std::vector<Attribute>& list, const std::string& name) {
    std::string lower = Lower(name);
    for (const Attribute& a : list)
        if (Lower(a.name) == lower) return &a;
    return nullptr;
}

bool SamePixel(const PF_Pixel& a, const PF_Pixel& b) {
    return a.alpha == b.alpha && a.red == b.red && a.green == b.green && a.blue == b.blue;
}

bool DescribePicture(const Decoded& d, bool png, const ReadOptions& options, const std::string& shown,
                     PictureInfo* info, std::string* error) {
    *info = PictureInfo();
    info->format = png ? "png" : d.format;
    info->depth = d.depth;
    info->bits = d.bits;
    info->channels = d.channels;
    info->has_alpha = AlphaChannel(d) >= 0;
    info->premultiplied = info->has_alpha && !d.straight;
    const std::string& file_space = d.colorspace;
    if (!options.colorspace.empty()) {
        info->colorspace = CanonicalColorSpace(options.colorspace);
    } else if (!file_space.empty()) {
        info->colorspace = CanonicalColorSpace(file_space);
    } else {
        info->colorspace = d.floating ? "linear" : kWorkingColorSpace;
    }
    std::string why;
    if (!CheckColorSpace(info->colorspace, &why)) {
        *error =
            "cannot read " + shown + ": " + (why.empty() ? "unknown colour space \"" + info->colorspace + "\"" : why);
        return false;
    }
    info->x = d.x;
    info->y = d.y;
    info->full_x = d.full_x;
    info->full_y = d.full_y;
    info->full_width = d.full_width > 0 ? d.full_width : d.width;
    info->full_height = d.full_height > 0 ? d.full_height : d.height;
    info->pixel_aspect = d.pixel_aspect;
    return true;
}

bool TakePixels(Decoded* d, Image* direct, const ReadOptions& options, const std::string& shown, Picture* picture,
                PictureAttributes* attributes, std::string* error) {
    const PictureInfo& info = picture->info;
    PixelDepth depth = WorkDepthOf(info, options.work_depth);
    picture->source.clear();
    picture->deep = DeepImage();
    TakeExtraChannels(*d, picture);
    bool decoded = !direct->pixels.empty();
    bool plain =
        decoded || (!d->bytes.empty() && !info.premultiplied && SameColorSpace(info.colorspace, kWorkingColorSpace));
    if (plain) {
        picture->image = decoded ? std::move(*direct) : MakeImage(d->width, d->height);
        if (!decoded) TakePlainBytes(*d, &picture->image);
        // Deeper work on an 8-bit picture takes each level as the host converts it.
        if (depth != PixelDepth::kEight) {
            picture->deep = ToDepth(picture->image, depth);
            picture->image = Image();
        }
        return true;
    }
    if (depth == PixelDepth::kEight) {
        picture->image = MakeImage(d->width, d->height);
    } else {
        picture->image = Image();
        picture->deep.width = d->width;
        picture->deep.height = d->height;
    }
    TakeSourceValues(*d, &picture->source);
    d->bytes.clear();
    d->bytes.shrink_to_fit();
    d->floats.clear();
    d->floats.shrink_to_fit();
    if (depth == PixelDepth::kEight) return TakeWorkingCodes(shown, picture, attributes, error);
    return TakeDeepValues(shown, depth, picture, attributes, error);
}

// Channels beyond colour and alpha are not the effect's: said once whether
// they were carried through as read or could not be written.
void NoteExtraChannels(const WritePlan& plan, const Picture& source, const WriteOptions& options, WriteReport* report) {
    if (source.extra_names.empty() || !options.channels.empty()) return;
    std::string names;
    for (const std::string& n : source.extra_names) names += (names.empty() ? "" : ", ") + n;
    if (plan.carries_extra)
        report->notes.push_back("the input's channels " + names +
                                " are written as read: the effect does not process them");
    else
        report->notes.push_back("the input's channels " + names + " are not written: " + plan.format +
                                " outputs here take colour and alpha only");
}

void PackPlain(const Image& rendered, int channels, std::vector<uint8_t>* bytes) {
    size_t count = rendered.pixels.size();
    bytes->resize(count * channels);
    for (size_t i = 0; i < count; ++i) {
        const PF_Pixel& p = rendered.pixels[i];
        uint8_t* o = &(*bytes)[i * channels];
        o[0] = p.red;
        o[1] = p.green;
        o[2] = p.blue;
        if (channels == 4) o[3] = p.alpha;
    }
}

namespace {

// The file's values from the render's straight values in the working
// space: in the file's colour space, the source's own values where the effect left
// a pixel as it was (`same`), then the alpha convention and extra channels.
// How many bright pixels the render changed and held to 1 (`held`, null
// for work held to 0 .. 1) is said.
bool EncodeRendered(const Picture& source, std::vector<float> straight, const std::vector<uint8_t>& same,
                    const std::vector<uint8_t>* held, const WritePlan& plan, const WriteOptions& options,
                    std::vector<float>* values, WriteReport* report, std::string* error) {
    size_t count = straight.size() / 4;
    if (!ConvertColors(&straight, count, kWorkingColorSpace, plan.colorspace, error)) {
        *error = "cannot write " + plan.shown + ": " + *error;
        return false;
    }
    std::vector<uint8_t> unchanged(count, 0);
    int64_t clipped = 0;
    if (!source.source.empty() &&
        !KeepSourceValues(source, same, held, plan.colorspace, &straight, &unchanged, &clipped, error)) {
        *error = "cannot write " + plan.shown + ": " + *error;
        return false;
    }
    if (clipped > 0)
        report->warnings.push_back(std::to_string(clipped) +
                                   " pixels of the input had colour above 1 and were changed by the effect, "
                                   "which works in 0 to 1: they are clipped to 1");
    std::vector<float> background = {options.flatten_colour.red / 255.0f, options.flatten_colour.green / 255.0f,
                                     options.flatten_colour.blue / 255.0f, 1.0f};
    if (plan.flatten && !ConvertColors(&background, 1, kWorkingColorSpace, plan.colorspace, error)) return false;
    EncodeValues(source, plan, straight, unchanged, background, values);
    if (plan.carries_extra) AppendExtraChannels(source, plan.channels, values);
    return true;
}

}  // namespace

bool FileValues(const Picture& source, const Image& rendered, const WritePlan& plan, const WriteOptions& options,
                std::vector<float>* values, WriteReport* report, std::string* error) {
    std::vector<uint8_t> same = source.source.empty() ? std::vector<uint8_t>() : SameAsInput(rendered, source);
    return EncodeRendered(source, StraightValues(rendered), same, nullptr, plan, options, values, report, error);
}

bool FileValues(const Picture& source, const DeepImage& rendered, const WritePlan& plan, const WriteOptions& options,
                std::vector<float>* values, WriteReport* report, std::string* error) {
    std::vector<uint8_t> same = source.source.empty() ? std::vector<uint8_t>() : SameAsInput(rendered, source);
    bool floating = rendered.depth == PixelDepth::kFloat;
    std::vector<uint8_t> held = floating && !same.empty() ? HeldToOne(rendered) : std::vector<uint8_t>();
    return EncodeRendered(source, StraightValues(rendered), same, floating ? &held : nullptr, plan, options, values,
                          report, error);
}

}  // namespace hz::picture_io
