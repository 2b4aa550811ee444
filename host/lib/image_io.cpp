// Reading and writing pictures with OpenImageIO.
#include <OpenImageIO/imageio.h>

#include <cstdio>
#include <unistd.h>

#include "host.h"

namespace hz {

bool ReadImage(const std::string& path, Image* image, std::string* error) {
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);  // keep straight alpha as stored
    auto in = OIIO::ImageInput::open(path, &config);
    if (!in) {
        *error = "cannot read " + path + ": " + OIIO::geterror();
        return false;
    }
    const OIIO::ImageSpec& spec = in->spec();
    int channels = spec.nchannels;
    if (spec.width <= 0 || spec.height <= 0 || channels < 1) {
        *error = "cannot read " + path + ": no picture in it";
        return false;
    }
    std::vector<uint8_t> raw(static_cast<size_t>(spec.width) * spec.height * channels);
    if (!in->read_image(0, 0, 0, channels, OIIO::TypeDesc::UINT8, raw.data())) {
        *error = "cannot read " + path + ": " + in->geterror();
        return false;
    }
    in->close();
    *image = MakeImage(spec.width, spec.height);
    int alpha_channel = spec.alpha_channel >= 0 ? spec.alpha_channel : (channels == 2 || channels >= 4 ? channels - 1 : -1);
    for (size_t i = 0; i < image->pixels.size(); ++i) {
        const uint8_t* p = &raw[i * channels];
        PF_Pixel& out = image->pixels[i];
        if (channels < 3) {
            out.red = out.green = out.blue = p[0];
        } else {
            out.red = p[0];
            out.green = p[1];
            out.blue = p[2];
        }
        out.alpha = alpha_channel >= 0 ? p[alpha_channel] : 255;
    }
    return true;
}

std::string PartialPath(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder + "." + name + "." + std::to_string(getpid()) + ".partial";
}

bool WriteImage(const std::string& path, const Image& image, std::string* error) {
    std::string temporary = PartialPath(path);
    auto out = OIIO::ImageOutput::create(path);
    if (!out) {
        *error = "cannot write " + path + ": " + OIIO::geterror();
        return false;
    }
    OIIO::ImageSpec spec(image.width, image.height, 4, OIIO::TypeDesc::UINT8);
    spec.attribute("oiio:UnassociatedAlpha", 1);
    std::vector<uint8_t> raw(image.pixels.size() * 4);
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        raw[i * 4 + 0] = image.pixels[i].red;
        raw[i * 4 + 1] = image.pixels[i].green;
        raw[i * 4 + 2] = image.pixels[i].blue;
        raw[i * 4 + 3] = image.pixels[i].alpha;
    }
    bool ok = out->open(temporary, spec) && out->write_image(OIIO::TypeDesc::UINT8, raw.data()) && out->close();
    if (!ok) {
        *error = "cannot write " + path + ": " + out->geterror();
        std::remove(temporary.c_str());
        return false;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path;
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace hz
