// The conversions between a file's samples and the effects' picture: depth
// (8-bit codes and floats), colour space, alpha convention, and the
// attributes' records, both ways.
#include <algorithm>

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

// The effects' picture from the source values: straight, in the working
// space, with the pixels whose colour exceeds 1 there marked.
bool TakeWorkingCodes(const std::string& shown, Picture* picture, PictureAttributes* attributes, std::string* error) {
    PictureInfo& info = picture->info;
    size_t count = picture->image.pixels.size();
    std::vector<float> working(picture->source);
    if (info.premultiplied) Unpremultiply(&working, count);
    if (!ConvertColors(&working, count, info.colorspace, kWorkingColorSpace, error)) {
        *error = "cannot read " + shown + ": " + *error;
        return false;
    }
    attributes->above_one.assign(count, 0);
    for (size_t i = 0; i < count; ++i) {
        const float* w = &working[i * 4];
        if (w[0] > 1 || w[1] > 1 || w[2] > 1) {
            attributes->above_one[i] = 1;
            ++info.pixels_above_one;
        }
        picture->image.pixels[i] = PF_Pixel{Code(w[3]), Code(w[0]), Code(w[1]), Code(w[2])};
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

// Puts the source's own straight values, in `space`, where the effect left
// a pixel as it was, marking those pixels in `unchanged`; the changed
// pixels that were above 1 are counted in `clipped`.
bool KeepSourceValues(const Picture& source, const Image& rendered, const std::string& space,
                      std::vector<float>* straight, std::vector<uint8_t>* unchanged, int64_t* clipped,
                      std::string* error) {
    size_t count = rendered.pixels.size();
    std::vector<float> from_source(source.source);
    if (source.info.premultiplied) Unpremultiply(&from_source, count);
    if (!ConvertColors(&from_source, count, source.info.colorspace, space, error)) return false;
    const std::vector<uint8_t>* above = source.attributes ? &source.attributes->above_one : nullptr;
    for (size_t i = 0; i < count; ++i) {
        if (SamePixel(rendered.pixels[i], source.image.pixels[i])) {
            (*unchanged)[i] = 1;
            std::copy(&from_source[i * 4], &from_source[i * 4] + 4, &(*straight)[i * 4]);
        } else if (above && i < above->size() && (*above)[i]) {
            ++*clipped;
        }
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

bool TakePixels(Decoded* d, Image* direct, const std::string& shown, Picture* picture, PictureAttributes* attributes,
                std::string* error) {
    const PictureInfo& info = picture->info;
    picture->source.clear();
    TakeExtraChannels(*d, picture);
    bool decoded = !direct->pixels.empty();
    picture->image = decoded ? std::move(*direct) : MakeImage(d->width, d->height);
    bool plain =
        decoded || (!d->bytes.empty() && !info.premultiplied && SameColorSpace(info.colorspace, kWorkingColorSpace));
    if (plain) {
        if (!decoded) TakePlainBytes(*d, &picture->image);
        return true;
    }
    TakeSourceValues(*d, &picture->source);
    d->bytes.clear();
    d->bytes.shrink_to_fit();
    d->floats.clear();
    d->floats.shrink_to_fit();
    return TakeWorkingCodes(shown, picture, attributes, error);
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

bool FileValues(const Picture& source, const Image& rendered, const WritePlan& plan, const WriteOptions& options,
                std::vector<float>* values, WriteReport* report, std::string* error) {
    size_t count = rendered.pixels.size();
    std::vector<float> straight = StraightValues(rendered);
    if (!ConvertColors(&straight, count, kWorkingColorSpace, plan.colorspace, error)) {
        *error = "cannot write " + plan.shown + ": " + *error;
        return false;
    }
    std::vector<uint8_t> unchanged(count, 0);
    int64_t clipped = 0;
    if (!source.source.empty() &&
        !KeepSourceValues(source, rendered, plan.colorspace, &straight, &unchanged, &clipped, error)) {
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

}  // namespace hz::picture_io
