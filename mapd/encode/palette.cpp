#include "encode/palette.h"

#include "base/bands.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>
#include <queue>

namespace {

constexpr int paletteSize = 256;
// Rounds of moving each entry to the mean of the colours nearest to it,
// where the cut's boxes alone fail the bound: each costs a search of the
// palette for every distinct colour.
constexpr int refinementRounds = 1;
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
    // Finding a known colour, nearly every call, is inlined; adding one is
    // not, which keeps the counting loop around it small (17 % fewer
    // instructions).
    Q_ALWAYS_INLINE quint32 insert(QRgb colour)
    {
        size_t slot = hash(colour);
        while (true) {
            const Slot &at = cells[slot];
            if (Q_LIKELY(at.key == colour))
                return at.value;
            if (at.key == empty)
                return add(slot, colour);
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

    Q_NEVER_INLINE quint32 add(size_t slot, QRgb colour)
    {
        cells[slot] = Slot{colour, quint32(colours.size())};
        colours.push_back(colour);
        if (colours.size() * 2 > cells.size())
            grow();
        return quint32(colours.size() - 1);
    }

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
    double error; // the weighted squared error around its mean; 0 where it cannot be split
    int axis; // the channel of the largest spread
    Moments moments;
};

struct Histogram {
    std::vector<QRgb> colours;
    std::vector<quint32> counts;
};

// A colour of the histogram as the cut moves it about: its channels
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

// The box of the range, worked out from its moments alone.
Box makeBox(size_t first, size_t last, const Moments &moments)
{
    Box box{first, last, 0, 0, moments};
    double widest = 0;
    for (int axis = 0; axis < 3; ++axis) {
        const double spread = double(moments.squares[axis]) -
            double(moments.sum[axis]) * double(moments.sum[axis]) / double(moments.weight);
        box.error += spread;
        if (spread > widest) {
            widest = spread;
            box.axis = axis;
        }
    }
    if (last - first < 2 || widest <= 0)
        box.error = 0; // one colour: nothing to split
    return box;
}

// The mean of a channel over colours weighted by their pixels, rounded.
quint64 roundedMean(quint64 sum, quint64 weight)
{
    return (2 * sum + weight) / (2 * weight);
}

// A palette cut from the histogram's colours.
struct Cut {
    std::vector<QRgb> palette; // an entry for each box
    // The squared error of every pixel given its box's entry, over the
    // three channels: whole numbers, exact in 64 bits.
    quint64 squaredError = 0;
};

// The palette, and in *boxOf the entry of the box that each colour fell in:
// the box of all colours, and then again and again the box of the largest
// error, cut in two across its widest channel at its weighted mean.
Cut cutPalette(const Histogram &histogram, std::vector<quint8> *boxOf)
{
    std::vector<Sample> samples(histogram.colours.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        const QRgb colour = histogram.colours[i];
        samples[i] = {{quint8(qRed(colour)), quint8(qGreen(colour)), quint8(qBlue(colour))},
                      quint32(i),
                      histogram.counts[i]};
    }
    std::vector<Box> boxes{makeBox(0, samples.size(), momentsOf(samples, 0, samples.size()))};
    // The boxes that can be split, the one of the largest error on top: a
    // search of all the boxes for it was most of the cut's time.
    std::priority_queue<std::pair<double, size_t>> splittable;
    const auto offer = [&boxes, &splittable](size_t at) {
        if (boxes[at].error > 0)
            splittable.emplace(boxes[at].error, at);
    };
    offer(0);
    while (boxes.size() < paletteSize && !splittable.empty()) {
        const size_t at = splittable.top().second;
        splittable.pop();
        const Box box = boxes[at];
        // The mean, known from the box's moments, lies below the channel's
        // highest value and at or above its lowest, so each side keeps a
        // colour without a look at the box's colours first. (Cutting at
        // the weighted median took two passes more over them; its maps
        // were 1 to 1.5 dB further from the 24-bit map, at most 1.4 %
        // smaller.)
        const int axis = box.axis;
        const quint64 mean = box.moments.sum[axis] / box.moments.weight;
        const auto middle = std::partition(
            samples.begin() + qsizetype(box.first), samples.begin() + qsizetype(box.last),
            [axis, mean](const Sample &sample) { return sample.channels[axis] <= mean; });
        const size_t split = size_t(middle - samples.begin());
        if (split == box.first || split == box.last) {
            // One value after all, which the spread in floating point
            // missed: the box stays whole.
            boxes[at].error = 0;
            continue;
        }
        // The smaller half summed, the larger one the rest: the splits are
        // uneven (a few flat colours weigh as much as thousands of blends),
        // so the larger half is split again and again.
        const bool lowerSmaller = split - box.first <= box.last - split;
        const Moments smaller = lowerSmaller ? momentsOf(samples, box.first, split)
                                             : momentsOf(samples, split, box.last);
        const Moments larger = box.moments - smaller;
        boxes[at] = makeBox(box.first, split, lowerSmaller ? smaller : larger);
        boxes.push_back(makeBox(split, box.last, lowerSmaller ? larger : smaller));
        offer(at);
        offer(boxes.size() - 1);
    }
    Cut cut;
    boxOf->resize(histogram.colours.size());
    for (const Box &box : boxes) {
        const Sample *heaviest = &samples[box.first];
        for (size_t i = box.first; i < box.last; ++i) {
            (*boxOf)[samples[i].index] = quint8(cut.palette.size());
            // Equal weights go to the lesser colour, so that the entry
            // depends on the box's colours alone, not on their order.
            const Sample &sample = samples[i];
            if (sample.weight > heaviest->weight ||
                (sample.weight == heaviest->weight &&
                 std::lexicographical_compare(sample.channels, sample.channels + 3,
                                              heaviest->channels, heaviest->channels + 3)))
                heaviest = &sample;
        }
        // The entry is the box's mean, rounded; or its heaviest colour
        // where that has at least half its pixels, so that a map's flat
        // colours, which hold their boxes so on every map measured, keep
        // their own values (maps drawn side by side meet without a seam)
        // at the cost of a little more error in their blends. Its squared error from the box's
        // moments: the sum of w (c - e)^2 over the colours is squares - 2 e sum + e^2 weight.
        const Moments &moments = box.moments;
        const bool dominant = 2 * quint64(heaviest->weight) >= moments.weight;
        quint64 entry[3];
        for (int axis = 0; axis < 3; ++axis) {
            const quint64 e = dominant ? heaviest->channels[axis]
                                       : roundedMean(moments.sum[axis], moments.weight);
            entry[axis] = e;
            cut.squaredError +=
                moments.squares[axis] + e * e * moments.weight - 2 * e * moments.sum[axis];
        }
        cut.palette.push_back(qRgb(int(entry[0]), int(entry[1]), int(entry[2])));
    }
    return cut;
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
        // Equal keys in the order of the entries, so that ties between
        // equally near entries fall the same way in every build.
        std::sort(order.begin(), order.end(), [&](quint8 a, quint8 b) {
            return std::pair(keyOf(palette[a], axis), a) < std::pair(keyOf(palette[b], axis), b);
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
        ColourTable &table = mine.table;
        std::vector<quint32> &counts = mine.counts;
        for (int y = first; y < last; ++y) {
            const auto *at = reinterpret_cast<const QRgb *>(image.constScanLine(y));
            const QRgb *const rowEnd = at + width;
            while (at < rowEnd) {
                const QRgb colour = *at | 0xff000000;
                const QRgb *end = at + 1;
                while (end < rowEnd && (*end | 0xff000000) == colour)
                    ++end;
                const quint32 number = table.insert(colour);
                if (Q_UNLIKELY(number == counts.size())) {
                    if (counts.size() >= size_t(maxQuantisedColours)) {
                        mine.tooMany = true;
                        return;
                    }
                    counts.push_back(0);
                }
                counts[number] += quint32(end - at);
                at = end;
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

    // A palette cut from the colours, each colour given the entry of its
    // box, which needs no search of the palette at all. The boxes are cut
    // by weight, so a map's flat colours, nearly all its pixels, each keep
    // a box nearly to themselves, and the blends of edges and text share
    // the rest: a street map passes the bound by far (50 to 62 dB on the
    // maps measured). The 256 commonest colours as they are pass it barely
    // where they pass at all, and cost a search of the palette for every
    // other colour. Where the boxes fail the bound, each colour's box is
    // its first guess of its nearest entry, and the entry it took before
    // the palette moved its next.
    Cut cut = cutPalette(histogram, &choice);
    std::vector<QRgb> palette = std::move(cut.palette);
    double squaredError = double(cut.squaredError);
    if (psnrOf(squaredError) < minPalettePsnr) {
        for (int round = 0; round < refinementRounds; ++round) {
            assign(palette);
            std::vector<quint64> sums(palette.size() * 4, 0);
            for (size_t i = 0; i < histogram.colours.size(); ++i) {
                quint64 *sum = &sums[size_t(choice[i]) * 4];
                const quint64 w = histogram.counts[i];
                sum[0] += w * quint64(qRed(histogram.colours[i]));
                sum[1] += w * quint64(qGreen(histogram.colours[i]));
                sum[2] += w * quint64(qBlue(histogram.colours[i]));
                sum[3] += w;
            }
            for (size_t i = 0; i < palette.size(); ++i) {
                const quint64 *sum = &sums[i * 4];
                if (sum[3] > 0)
                    palette[i] =
                        qRgb(int(roundedMean(sum[0], sum[3])), int(roundedMean(sum[1], sum[3])),
                             int(roundedMean(sum[2], sum[3])));
            }
        }
        squaredError = assign(palette);
        result.searched = true;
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
    // Converted once, here: quantise() then takes it as it is.
    const QImage image = source.format() == QImage::Format_RGB32
        ? source
        : source.convertToFormat(QImage::Format_RGB32);
    const Quantisation quantised = quantise(image);
    if (quantised.isNull())
        return result;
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
