#include "palette.h"

#include "bands.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace {

constexpr int paletteSize = 256;
// Rounds of moving each entry to the mean of the colours nearest to it,
// after the median cut: each costs a search of the palette for every
// distinct colour.
constexpr int refinementRounds = 1;
// The commonest colours alone are taken where they pass the bound by this
// much: the bound itself, since it already lies below what shows.
constexpr double popularityMargin = 0;
// Pixels of one band of the counting and the mapping passes, at the least:
// fewer would cost more in waking threads than they save (measured: the
// window's 171 x 165 map is counted faster on one thread than on five; a
// 640 x 640 map on 15 threads 0.1 to 0.2 ms sooner than on 6, of 65 536
// pixels a band).
constexpr int minBandPixels = 16384;
// Colours of one part of a nearest-entry search, at the least.
constexpr int minSearchColours = 512;

// A hash table from colours (opaque RGB) to small numbers, open addressing:
// a map has few colours and long runs of each, so this beats QHash by far.
// Each key sits beside its number, so that a look-up touches one cache line.
class ColourTable {
public:
    explicit ColourTable(size_t capacity) { resize(capacity); }

    // The colour's number, a new one (count before the call) if it is new.
    quint32 insert(QRgb colour)
    {
        size_t slot = hash(colour);
        while (true) {
            Slot &at = cells[slot];
            if (at.key == colour)
                return at.value;
            if (at.key == empty) {
                at.key = colour;
                at.value = quint32(colours.size());
                colours.push_back(colour);
                if (colours.size() * 2 > cells.size())
                    grow();
                return quint32(colours.size() - 1);
            }
            slot = (slot + 1) & mask;
        }
    }

    // The colour's number; the colour must be in the table.
    quint32 find(QRgb colour) const
    {
        size_t slot = hash(colour);
        while (cells[slot].key != colour)
            slot = (slot + 1) & mask;
        return cells[slot].value;
    }

    // Each number replaced by what `to` gives for it.
    template<typename To> void renumber(const To &to)
    {
        for (Slot &cell : cells) {
            if (cell.key != empty)
                cell.value = quint32(to[cell.value]);
        }
    }

    size_t size() const { return colours.size(); }
    std::vector<QRgb> colours; // by number

private:
    // Opaque colours have 0xff in the top byte, so this is never a key.
    static constexpr QRgb empty = 0;

    struct Slot {
        QRgb key;
        quint32 value;
    };

    // Fibonacci hashing: the product's top bits, which depend on all of
    // the colour's bits (its low ones alone would cluster the greys).
    size_t hash(QRgb colour) const { return size_t(quint32(colour * 2654435761u) >> shift); }

    void resize(size_t capacity)
    {
        cells.assign(capacity, Slot{empty, 0});
        mask = capacity - 1;
        shift = 32;
        for (size_t c = capacity; c > 1; c /= 2)
            --shift;
    }

    void grow()
    {
        resize(cells.size() * 2);
        for (size_t i = 0; i < colours.size(); ++i) {
            size_t slot = hash(colours[i]);
            while (cells[slot].key != empty)
                slot = (slot + 1) & mask;
            cells[slot] = Slot{colours[i], quint32(i)};
        }
    }

    std::vector<Slot> cells;
    size_t mask = 0;
    int shift = 32;
};

int channel(QRgb colour, int axis)
{
    return axis == 0 ? qRed(colour) : axis == 1 ? qGreen(colour) : qBlue(colour);
}

int distance(QRgb a, QRgb b)
{
    const int r = qRed(a) - qRed(b), g = qGreen(a) - qGreen(b), bl = qBlue(a) - qBlue(b);
    return r * r + g * g + bl * bl;
}

// Sums over a range of colours, each weighted by its pixels: whole
// numbers, exact in 64 bits (a map has at most 2^24 pixels, each channel's
// square is below 2^16), so that one half of a split box is the whole less
// the other half.
struct Moments {
    quint64 sum[3] = {}, squares[3] = {}, weight = 0;

    Moments operator-(const Moments &other) const
    {
        Moments rest;
        for (int axis = 0; axis < 3; ++axis) {
            rest.sum[axis] = sum[axis] - other.sum[axis];
            rest.squares[axis] = squares[axis] - other.squares[axis];
        }
        rest.weight = weight - other.weight;
        return rest;
    }
};

struct Box {
    size_t first, last; // a range of the sorted colours
    double error; // the weighted squared error around its mean
    int axis; // the channel of the largest spread
    int lowest, highest; // of that channel
    Moments moments;
};

struct Histogram {
    std::vector<QRgb> colours;
    std::vector<quint32> counts;
};

// A colour of the histogram as the median cut moves it about: its channels
// and its weight beside it, rather than looked up through an index, which
// made the cut's passes over the boxes most of its time.
struct Sample {
    quint8 channels[3];
    quint32 index; // in the histogram
    quint32 weight;
};

Moments momentsOf(const std::vector<Sample> &samples, size_t first, size_t last)
{
    Moments moments;
    for (size_t i = first; i < last; ++i) {
        const Sample &sample = samples[i];
        const quint64 w = sample.weight;
        moments.weight += w;
        for (int axis = 0; axis < 3; ++axis) {
            const quint64 c = sample.channels[axis];
            moments.sum[axis] += w * c;
            moments.squares[axis] += w * c * c;
        }
    }
    return moments;
}

// The box of the range, its spread worked out from its moments; only the
// range of its widest channel is looked for among its colours.
Box makeBox(const std::vector<Sample> &samples, size_t first, size_t last, const Moments &moments)
{
    Box box{first, last, 0, 0, 255, 0, moments};
    double widest = -1;
    for (int axis = 0; axis < 3; ++axis) {
        const double spread = double(moments.squares[axis]) -
            double(moments.sum[axis]) * double(moments.sum[axis]) / double(moments.weight);
        box.error += spread;
        if (spread > widest) {
            widest = spread;
            box.axis = axis;
        }
    }
    for (size_t i = first; i < last; ++i) {
        const int value = samples[i].channels[box.axis];
        box.lowest = std::min(box.lowest, value);
        box.highest = std::max(box.highest, value);
    }
    if (last - first < 2 || box.lowest == box.highest)
        box.error = 0; // one colour (or one value of the widest channel): nothing to split
    return box;
}

// The palette, and in *boxOf the entry of the box that each colour fell in.
std::vector<QRgb> medianCut(const Histogram &histogram, std::vector<quint8> *boxOf)
{
    std::vector<Sample> samples(histogram.colours.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        const QRgb colour = histogram.colours[i];
        samples[i] = {{quint8(qRed(colour)), quint8(qGreen(colour)), quint8(qBlue(colour))},
                      quint32(i),
                      histogram.counts[i]};
    }
    std::vector<Box> boxes{
        makeBox(samples, 0, samples.size(), momentsOf(samples, 0, samples.size()))};
    while (boxes.size() < paletteSize) {
        const auto worst =
            std::max_element(boxes.begin(), boxes.end(),
                             [](const Box &a, const Box &b) { return a.error < b.error; });
        if (worst->error <= 0)
            break;
        const Box box = *worst;
        // Splits at the weighted median of the widest channel, found by
        // counting the channel's 256 values rather than sorting the box,
        // and keeps a colour on either side: the box spans at least two
        // values of that channel.
        quint64 weights[256];
        const int lowest = box.lowest, highest = box.highest;
        const int axis = box.axis;
        std::fill(weights + lowest, weights + highest + 1, 0);
        quint64 total = 0;
        for (size_t i = box.first; i < box.last; ++i) {
            weights[samples[i].channels[axis]] += samples[i].weight;
            total += samples[i].weight;
        }
        int median = lowest;
        for (quint64 below = weights[lowest]; below * 2 < total && median < highest;)
            below += weights[++median];
        median = std::clamp(median, lowest, highest - 1);
        const auto middle = std::partition(
            samples.begin() + qsizetype(box.first), samples.begin() + qsizetype(box.last),
            [axis, median](const Sample &sample) { return sample.channels[axis] <= median; });
        const size_t split = size_t(middle - samples.begin());
        // The smaller half summed, the larger one the rest: the splits are
        // uneven (a few flat colours weigh as much as thousands of blends),
        // so the larger half is split again and again.
        const bool lowerSmaller = split - box.first <= box.last - split;
        const Moments smaller = lowerSmaller ? momentsOf(samples, box.first, split)
                                             : momentsOf(samples, split, box.last);
        const Moments larger = box.moments - smaller;
        *worst = makeBox(samples, box.first, split, lowerSmaller ? smaller : larger);
        boxes.push_back(makeBox(samples, split, box.last, lowerSmaller ? larger : smaller));
    }
    std::vector<QRgb> palette;
    boxOf->resize(histogram.colours.size());
    for (const Box &box : boxes) {
        quint64 sum[3] = {}, weight = 0;
        for (size_t i = box.first; i < box.last; ++i) {
            const Sample &sample = samples[i];
            (*boxOf)[sample.index] = quint8(palette.size());
            weight += sample.weight;
            for (int axis = 0; axis < 3; ++axis)
                sum[axis] += quint64(sample.weight) * sample.channels[axis];
        }
        const auto mean = [weight](quint64 sum) {
            return int(std::lround(double(sum) / double(weight)));
        };
        palette.push_back(qRgb(mean(sum[0]), mean(sum[1]), mean(sum[2])));
    }
    return palette;
}

// The palette sorted along its widest channel, or along the sum of the
// three where that spreads it more (a map's colours are mostly light
// greys, beiges and whites, whose channels rise and fall together), so
// that the search for a colour's nearest entry starts where that key is
// closest and stops once the key alone puts the entries farther off than
// the best found: a few dozen entries looked at instead of 256. A key that
// sums n channels differs by at most sqrt(n) times the distance.
class PaletteSearch {
public:
    explicit PaletteSearch(const std::vector<QRgb> &palette)
    {
        double sum[4] = {}, squares[4] = {};
        for (const QRgb colour : palette) {
            for (int a = 0; a < 4; ++a) {
                const double key = keyOf(colour, a);
                sum[a] += key;
                squares[a] += key * key;
            }
        }
        double widest = -1;
        for (int a = 0; a < 4; ++a) {
            const double spread =
                (squares[a] - sum[a] * sum[a] / double(palette.size())) / channelsOf(a);
            if (spread > widest) {
                widest = spread;
                axis = a;
            }
        }
        channels = channelsOf(axis);
        order.resize(palette.size());
        std::iota(order.begin(), order.end(), quint8(0));
        std::sort(order.begin(), order.end(), [&](quint8 a, quint8 b) {
            return keyOf(palette[a], axis) < keyOf(palette[b], axis);
        });
        placeOf.resize(palette.size());
        for (const quint8 i : order) {
            placeOf[i] = quint8(colours.size());
            colours.push_back(palette[i]);
            keys.push_back(keyOf(palette[i], axis));
        }
    }

    // The entry nearest to the colour. A guess (an entry that is likely
    // near, such as the one the colour had before the palette moved) ends
    // the search sooner.
    quint8 nearest(QRgb colour, int guess = -1) const
    {
        const int key = keyOf(colour, axis);
        const size_t start = size_t(std::lower_bound(keys.begin(), keys.end(), key) - keys.begin());
        int best = std::numeric_limits<int>::max();
        size_t found = 0;
        if (guess >= 0) {
            found = placeOf[size_t(guess)];
            best = distance(colours[found], colour);
        }
        // best * channels: below 3 * 3 * 255^2 once an entry is found.
        for (size_t j = start; j < keys.size(); ++j) {
            const int d = keys[j] - key;
            if (qint64(d) * d >= qint64(best) * channels)
                break;
            const int full = distance(colours[j], colour);
            if (full < best) {
                best = full;
                found = j;
            }
        }
        for (size_t j = start; j-- > 0;) {
            const int d = key - keys[j];
            if (qint64(d) * d >= qint64(best) * channels)
                break;
            const int full = distance(colours[j], colour);
            if (full < best) {
                best = full;
                found = j;
            }
        }
        return order[found];
    }

private:
    // Axes 0 to 2 are the channels, 3 their sum.
    static int keyOf(QRgb colour, int axis)
    {
        return axis < 3 ? channel(colour, axis) : qRed(colour) + qGreen(colour) + qBlue(colour);
    }
    static int channelsOf(int axis) { return axis < 3 ? 1 : 3; }

    int axis = 0;
    int channels = 1;
    std::vector<quint8> order; // sorted place to palette index
    std::vector<quint8> placeOf; // palette index to sorted place
    std::vector<QRgb> colours;
    std::vector<int> keys;
};

} // namespace

struct Quantisation::Entries {
    ColourTable table{1024}; // each colour's entry
};

void Quantisation::mapRow(const QRgb *pixels, int width, uchar *out) const
{
    const ColourTable &table = entries->table;
    QRgb previous = 0;
    uchar entry = 0;
    for (int x = 0; x < width; ++x) {
        const QRgb colour = pixels[x] | 0xff000000;
        if (colour != previous || x == 0) {
            previous = colour;
            entry = uchar(table.find(colour));
        }
        out[x] = entry;
    }
}

Quantisation quantise(const QImage &source)
{
    Quantisation result;
    if (source.isNull())
        return result;
    const QImage image = source.format() == QImage::Format_RGB32
        ? source
        : source.convertToFormat(QImage::Format_RGB32);
    const int width = image.width();
    const int height = image.height();

    // Every colour with the number of its pixels: each band of rows counted
    // on its own thread, the bands' tables then merged.
    const int bands = bandsFor(qint64(width) * height, minBandPixels);
    struct BandColours {
        ColourTable table{1024};
        std::vector<quint32> counts;
        bool tooMany = false;
    };
    std::vector<BandColours> bandColours(static_cast<size_t>(bands));
    forEachBand(height, bands, [&](int band, int first, int last) {
        BandColours &mine = bandColours[size_t(band)];
        for (int y = first; y < last && !mine.tooMany; ++y) {
            const auto *pixels = reinterpret_cast<const QRgb *>(image.constScanLine(y));
            int x = 0;
            while (x < width) {
                const QRgb colour = pixels[x] | 0xff000000;
                int end = x + 1;
                while (end < width && (pixels[end] | 0xff000000) == colour)
                    ++end;
                const quint32 number = mine.table.insert(colour);
                if (number >= mine.counts.size()) {
                    if (mine.table.size() > size_t(maxQuantisedColours)) {
                        mine.tooMany = true;
                        break;
                    }
                    mine.counts.push_back(0);
                }
                mine.counts[number] += quint32(end - x);
                x = end;
            }
        }
    });
    auto entries = std::make_shared<Quantisation::Entries>();
    ColourTable &all = entries->table;
    Histogram histogram;
    size_t bandTotal = 0;
    for (const BandColours &band : bandColours) {
        if (band.tooMany)
            return result;
        bandTotal += band.table.size();
    }
    if (bands == 1) {
        all = std::move(bandColours.front().table);
        histogram.counts = std::move(bandColours.front().counts);
    } else {
        // Room for every band's colours at once: the table does not grow
        // while the bands are merged, which at 15 bands of a map with a
        // path (3 000 colours) cost a third of the merging.
        size_t capacity = 1024;
        while (capacity < 2 * bandTotal + 2)
            capacity *= 2;
        all = ColourTable(capacity);
        histogram.counts.reserve(bandTotal);
        for (const BandColours &band : bandColours) {
            for (size_t i = 0; i < band.table.colours.size(); ++i) {
                const quint32 number = all.insert(band.table.colours[i]);
                if (number >= histogram.counts.size()) {
                    if (all.size() > size_t(maxQuantisedColours))
                        return result;
                    histogram.counts.push_back(0);
                }
                histogram.counts[number] += band.counts[i];
            }
        }
    }
    histogram.colours = all.colours;

    // Its own colours where there are at most 256 of them: a street map of
    // flat colours without antialiased text or pins stops here. Each
    // colour's number is its entry.
    if (histogram.colours.size() <= size_t(paletteSize)) {
        result.palette = QList<QRgb>(histogram.colours.begin(), histogram.colours.end());
        result.exact = true;
        result.psnr = std::numeric_limits<double>::infinity();
        result.entries = std::move(entries);
        return result;
    }

    // Each colour's nearest entry, and the squared error of them all: the
    // colours in parts on the pool's threads where there are many (a map
    // with a path has thousands, and the search is the dearest step of its
    // quantisation).
    std::vector<quint8> choice(histogram.colours.size());
    const auto assign = [&](const std::vector<QRgb> &palette) {
        const PaletteSearch search(palette);
        const int colours = int(histogram.colours.size());
        const int parts = bandsFor(colours, minSearchColours);
        std::vector<double> errors(size_t(parts), 0);
        forEachBand(colours, parts, [&](int part, int first, int last) {
            double squaredError = 0;
            for (int i = first; i < last; ++i) {
                choice[size_t(i)] = search.nearest(histogram.colours[size_t(i)], choice[size_t(i)]);
                squaredError += double(histogram.counts[size_t(i)]) *
                    distance(palette[choice[size_t(i)]], histogram.colours[size_t(i)]);
            }
            errors[size_t(part)] = squaredError;
        });
        return std::accumulate(errors.begin(), errors.end(), 0.0);
    };
    const auto psnrOf = [&](double squaredError) {
        const double meanSquared = squaredError / (3.0 * width * height);
        return meanSquared > 0 ? 10 * std::log10(255.0 * 255.0 / meanSquared)
                               : std::numeric_limits<double>::infinity();
    };

    // First the 256 commonest colours as they are: a map's flat colours
    // cover nearly all its pixels, and the few blends of antialiased edges
    // and text that take their nearest one cost little, which usually
    // passes the bound without the cost of a median cut.
    std::vector<quint32> byCount(histogram.colours.size());
    std::iota(byCount.begin(), byCount.end(), 0);
    std::partial_sort(
        byCount.begin(), byCount.begin() + paletteSize, byCount.end(),
        [&](quint32 a, quint32 b) { return histogram.counts[a] > histogram.counts[b]; });
    std::vector<QRgb> palette;
    for (int i = 0; i < paletteSize; ++i) {
        palette.push_back(histogram.colours[byCount[size_t(i)]]);
        choice[byCount[size_t(i)]] = quint8(i);
    }
    // The other colours' nearest entries, given up on as soon as their
    // error is beyond the bound's: where the commonest colours fail (small
    // maps, whose blends are more of their pixels), they fail after a part
    // of the search.
    const double mostSquaredError = 3.0 * width * height * 255.0 * 255.0 /
        std::pow(10.0, (minPalettePsnr + popularityMargin) / 10);
    double squaredError = 0;
    {
        const PaletteSearch search(palette);
        for (size_t j = size_t(paletteSize); j < byCount.size() && squaredError <= mostSquaredError;
             ++j) {
            const quint32 i = byCount[j];
            choice[i] = search.nearest(histogram.colours[i]);
            squaredError +=
                double(histogram.counts[i]) * distance(palette[choice[i]], histogram.colours[i]);
        }
    }
    if (squaredError > mostSquaredError ||
        psnrOf(squaredError) < minPalettePsnr + popularityMargin) {
        // Each colour's box is its first guess, and the entry it took
        // before the palette moved its next.
        palette = medianCut(histogram, &choice);
        for (int round = 0; round < refinementRounds; ++round) {
            assign(palette);
            std::vector<double> sums(palette.size() * 4, 0);
            for (size_t i = 0; i < histogram.colours.size(); ++i) {
                double *sum = &sums[size_t(choice[i]) * 4];
                const double w = histogram.counts[i];
                sum[0] += w * qRed(histogram.colours[i]);
                sum[1] += w * qGreen(histogram.colours[i]);
                sum[2] += w * qBlue(histogram.colours[i]);
                sum[3] += w;
            }
            for (size_t i = 0; i < palette.size(); ++i) {
                const double *sum = &sums[i * 4];
                if (sum[3] > 0)
                    palette[i] =
                        qRgb(int(std::lround(sum[0] / sum[3])), int(std::lround(sum[1] / sum[3])),
                             int(std::lround(sum[2] / sum[3])));
            }
        }
        squaredError = assign(palette);
    }
    all.renumber(choice);
    result.palette = QList<QRgb>(palette.begin(), palette.end());
    result.psnr = psnrOf(squaredError);
    result.entries = std::move(entries);
    return result;
}

PaletteImage toPalette(const QImage &source)
{
    PaletteImage result;
    const Quantisation quantised = quantise(source);
    if (quantised.isNull())
        return result;
    const QImage image = source.format() == QImage::Format_RGB32
        ? source
        : source.convertToFormat(QImage::Format_RGB32);
    QImage indexed(image.size(), QImage::Format_Indexed8);
    // QImage::scanLine() detaches: it is called once here, before the
    // threads write into the rows.
    indexed.bits();
    const int bands = bandsFor(qint64(image.width()) * image.height(), minBandPixels);
    forEachBand(image.height(), bands, [&](int, int first, int last) {
        for (int y = first; y < last; ++y)
            quantised.mapRow(reinterpret_cast<const QRgb *>(image.constScanLine(y)), image.width(),
                             indexed.scanLine(y));
    });
    indexed.setColorTable(quantised.palette);
    result.image = indexed;
    result.exact = quantised.exact;
    result.psnr = quantised.psnr;
    return result;
}
