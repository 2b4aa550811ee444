// Large PNG pictures are filtered and deflated in bands of rows, one band at
// a time on each of the cores this process may use, into one standard zlib
// stream: each band is raw deflate primed with the 32 KB of filtered rows
// before it (so matches reach back across the seam as in one stream), ended
// byte-aligned with a sync flush, the last one finished; the zlib header, the
// bands in order and the Adler-32 combined over them make the IDAT data.
// The bands depend only on the picture's size, never on the number of
// cores, so a file is the same bytes wherever it is written.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "png_internal.h"

namespace hz::picture_io {
namespace {

constexpr size_t kBandBytes = size_t(1) << 19;  // filtered rows per band
constexpr size_t kWindowBytes = 32768;          // deflate's window
constexpr size_t kIdatBytes = size_t(1) << 18;  // data per IDAT chunk

// A row's bytes as stored: R G B (A) from the rendered alpha-first pixels.
void PackRow(const PF_Pixel* pixels, int width, int channels, unsigned char* out) {
    if (channels == 4) {
        for (int x = 0; x < width; ++x, out += 4) {
            out[0] = pixels[x].red;
            out[1] = pixels[x].green;
            out[2] = pixels[x].blue;
            out[3] = pixels[x].alpha;
        }
    } else {
        for (int x = 0; x < width; ++x, out += 3) {
            out[0] = pixels[x].red;
            out[1] = pixels[x].green;
            out[2] = pixels[x].blue;
        }
    }
}

// libpng's measure of a filtered row: the sum of its bytes' magnitudes read
// as signed (a small sum compresses better). In this form the compiler
// sums many bytes at once; a row's sum fits 32 bits.
inline unsigned Magnitude(unsigned char v) {
    return static_cast<unsigned>(std::abs(static_cast<int>(static_cast<signed char>(v))));
}

// Filters packed rows in order, choosing None or Up per row as libpng does:
// Up only when its sum is strictly smaller, so the first row (Up against
// zeros equals None) and ties stay unfiltered.
struct RowFilter {
    const PngOut* job = nullptr;
    size_t row_bytes = 0;
    bool may_filter = false;
    std::vector<unsigned char> above, row;
    int next = 0;  // the row the next call filters

    RowFilter(const PngOut& out, size_t bytes, int first) : job(&out), row_bytes(bytes), next(first) {
        may_filter = out.level != 0 && out.height > 1;
        above.assign(row_bytes, 0);
        row.resize(row_bytes);
        if (first > 0) PackRow(Row(first - 1), out.width, out.channels, above.data());
    }
    const PF_Pixel* Row(int y) const { return job->pixels + static_cast<size_t>(job->width) * y; }

    // Writes the filter byte and the filtered row (row_bytes + 1) to `out`.
    void Filter(unsigned char* out) {
        PackRow(Row(next), job->width, job->channels, row.data());
        ++next;
        bool up = false;
        if (may_filter) {
            unsigned none = 0, diff = 0;
            for (size_t i = 0; i < row_bytes; ++i) {
                none += Magnitude(row[i]);
                diff += Magnitude(static_cast<unsigned char>(row[i] - above[i]));
            }
            up = diff < none;
        }
        out[0] = up ? PNG_FILTER_VALUE_UP : PNG_FILTER_VALUE_NONE;
        if (up)
            for (size_t i = 0; i < row_bytes; ++i) out[1 + i] = static_cast<unsigned char>(row[i] - above[i]);
        else std::memcpy(out + 1, row.data(), row_bytes);
        row.swap(above);
    }
};

// One band's rows [first, end) as raw deflate, with the Adler-32 and length
// of its filtered bytes.
struct PngBand {
    int first = 0, end = 0;
    std::vector<unsigned char> deflated;
    uLong adler = 1;
    uLong length = 0;
};

struct DeflateStream {
    z_stream z{};
    bool open = false;
    ~DeflateStream() {
        if (open) deflateEnd(&z);
    }
};

// Runs deflate with `flush` until it has taken all input (and, for a sync
// flush or finish, written all it holds), growing the band's output.
bool DeflateInto(z_stream* z, int flush, std::vector<unsigned char>* out, size_t* used) {
    for (;;) {
        if (out->size() - *used < 4096) out->resize(out->size() + std::max<size_t>(out->size(), 65536));
        z->next_out = out->data() + *used;
        z->avail_out = static_cast<uInt>(std::min<size_t>(out->size() - *used, 1u << 30));
        uInt before = z->avail_out;
        int status = deflate(z, flush);
        *used += before - z->avail_out;
        if (status == Z_STREAM_END) return true;
        if (status != Z_OK && status != Z_BUF_ERROR) return false;
        // Done once the input is taken and deflate left room it did not fill.
        if (z->avail_in == 0 && z->avail_out != 0) return flush != Z_FINISH || status == Z_STREAM_END;
    }
}

bool DeflateBand(const PngOut& job, size_t row_bytes, bool last, PngBand* band) {
    DeflateStream stream;
    if (deflateInit2(&stream.z, job.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    stream.open = true;
    size_t line = row_bytes + 1;
    if (band->first > 0) {
        // The previous band's last filtered bytes, filtered again here.
        int back = static_cast<int>(std::min<size_t>((kWindowBytes + line - 1) / line, band->first));
        RowFilter before(job, row_bytes, band->first - back);
        std::vector<unsigned char> window(line * back);
        for (int i = 0; i < back; ++i) before.Filter(window.data() + line * i);
        size_t keep = std::min(window.size(), kWindowBytes);
        if (deflateSetDictionary(&stream.z, window.data() + window.size() - keep, static_cast<uInt>(keep)) != Z_OK)
            return false;
    }
    size_t rows = static_cast<size_t>(band->end - band->first);
    // The output grows as it comes: a smooth band deflates to far less
    // than its rows, and every band is held until all are done.
    band->deflated.resize(std::min<size_t>(deflateBound(&stream.z, static_cast<uLong>(line * rows)) + 64, 65536));
    size_t used = 0;
    // Rows go to deflate some at a time; its output does not depend on how
    // its input is cut.
    size_t per_block = std::max<size_t>(1, (size_t(1) << 16) / line);
    std::vector<unsigned char> block(line * std::min(per_block, rows));
    RowFilter filter(job, row_bytes, band->first);
    for (size_t done = 0; done < rows;) {
        size_t n = std::min(per_block, rows - done);
        for (size_t i = 0; i < n; ++i) filter.Filter(block.data() + line * i);
        size_t bytes = line * n;
        band->adler = adler32(band->adler, block.data(), static_cast<uInt>(bytes));
        band->length += static_cast<uLong>(bytes);
        stream.z.next_in = block.data();
        stream.z.avail_in = static_cast<uInt>(bytes);
        if (!DeflateInto(&stream.z, Z_NO_FLUSH, &band->deflated, &used)) return false;
        done += n;
    }
    if (!DeflateInto(&stream.z, last ? Z_FINISH : Z_SYNC_FLUSH, &band->deflated, &used)) return false;
    band->deflated.resize(used);
    return true;
}

// The IDAT data, written as chunks of kIdatBytes through libpng.
struct IdatWriter {
    png_structp png = nullptr;
    std::vector<unsigned char> pending;
};

bool PngWriteChunk(png_structp png, const char* type, const unsigned char* data, size_t length) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_write_chunk(png, reinterpret_cast<png_const_bytep>(type), data, length);
    return true;
}

bool AppendIdat(IdatWriter* w, const unsigned char* data, size_t length) {
    while (length > 0) {
        size_t n = std::min(length, kIdatBytes - w->pending.size());
        w->pending.insert(w->pending.end(), data, data + n);
        data += n;
        length -= n;
        if (w->pending.size() == kIdatBytes) {
            if (!PngWriteChunk(w->png, "IDAT", w->pending.data(), w->pending.size())) return false;
            w->pending.clear();
        }
    }
    return true;
}

// Joins every thread it holds when it goes, on every path.
struct Joiner {
    std::vector<std::thread> threads;
    ~Joiner() {
        for (std::thread& t : threads)
            if (t.joinable()) t.join();
    }
};

}  // namespace

bool PngWriteBands(png_structp png, const PngOut& job, bool* out_of_memory) {
    size_t row_bytes = static_cast<size_t>(job.width) * static_cast<size_t>(job.channels);
    size_t line = row_bytes + 1;
    int per_band = static_cast<int>(std::max<size_t>(1, kBandBytes / line));
    std::vector<PngBand> bands(static_cast<size_t>((job.height + per_band - 1) / per_band));
    for (size_t i = 0; i < bands.size(); ++i) {
        bands[i].first = static_cast<int>(i) * per_band;
        bands[i].end = std::min(job.height, bands[i].first + per_band);
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (size_t i; !failed && (i = next++) < bands.size();) {
            try {
                if (!DeflateBand(job, row_bytes, i + 1 == bands.size(), &bands[i])) failed = true;
            } catch (...) {  // out of memory
                failed = true;
            }
        }
    };
    {
        Joiner joiner;
        int threads = std::min(HostThreads(), static_cast<int>(bands.size()));
        try {
            joiner.threads.reserve(static_cast<size_t>(threads));
            for (int t = 1; t < threads; ++t) joiner.threads.emplace_back(work);
        } catch (...) {
            // Fewer threads than cores: this one does the rest.
        }
        work();
    }
    if (failed) {
        *out_of_memory = true;
        return false;
    }
    IdatWriter idat;
    idat.png = png;
    idat.pending.reserve(kIdatBytes);
    // The zlib header: deflate with a 32 KB window, the level's flag, no dictionary.
    unsigned header = 0x78u << 8;
    header |= (job.level < 2 ? 0u : job.level < 6 ? 1u : job.level == 6 ? 2u : 3u) << 6;
    header += 31 - header % 31;
    unsigned char head[2] = {static_cast<unsigned char>(header >> 8), static_cast<unsigned char>(header)};
    if (!AppendIdat(&idat, head, 2)) return false;
    uLong adler = 1;
    for (PngBand& band : bands) {
        if (!AppendIdat(&idat, band.deflated.data(), band.deflated.size())) return false;
        adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.length));
        std::vector<unsigned char>().swap(band.deflated);
    }
    unsigned char tail[4] = {static_cast<unsigned char>(adler >> 24), static_cast<unsigned char>(adler >> 16),
                             static_cast<unsigned char>(adler >> 8), static_cast<unsigned char>(adler)};
    if (!AppendIdat(&idat, tail, 4)) return false;
    if (!idat.pending.empty() && !PngWriteChunk(png, "IDAT", idat.pending.data(), idat.pending.size())) return false;
    return PngWriteChunk(png, "IEND", nullptr, 0);
}

}  // namespace hz::picture_io
