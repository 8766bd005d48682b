#include "palette.h"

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
constexpr int refinementRounds = 2;

// A hash table from colours (opaque RGB) to small numbers, open addressing:
// a map has few colours and long runs of each, so this beats QHash by far.
class ColourTable {
public:
    explicit ColourTable(size_t capacity) { resize(capacity); }

    // The colour's number, a new one (count before the call) if it is new.
    quint32 insert(QRgb colour)
    {
        size_t slot = hash(colour) & mask;
        while (true) {
            if (keys[slot] == empty) {
                keys[slot] = colour;
                values[slot] = quint32(count);
                colours.push_back(colour);
                if (++count * 2 > keys.size())
                    grow();
                return quint32(colours.size() - 1);
            }
            if (keys[slot] == colour)
                return values[slot];
            slot = (slot + 1) & mask;
        }
    }

    size_t size() const { return count; }
    std::vector<QRgb> colours; // by number

private:
    // Opaque colours have 0xff in the top byte, so this is never a key.
    static constexpr QRgb empty = 0;

    static size_t hash(QRgb colour) { return size_t(colour * 2654435761u) >> 8; }

    void resize(size_t capacity)
    {
        keys.assign(capacity, empty);
        values.assign(capacity, 0);
        mask = capacity - 1;
    }

    void grow()
    {
        resize(keys.size() * 2);
        for (size_t i = 0; i < colours.size(); ++i) {
            size_t slot = hash(colours[i]) & mask;
            while (keys[slot] != empty)
                slot = (slot + 1) & mask;
            keys[slot] = colours[i];
            values[slot] = quint32(i);
        }
    }

    std::vector<QRgb> keys;
    std::vector<quint32> values;
    size_t mask = 0;
    size_t count = 0;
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

struct Box {
    size_t first, last; // a range of the sorted colours
    double error; // the weighted squared error around its mean
    int axis; // the channel of the largest spread
};

struct Histogram {
    std::vector<QRgb> colours;
    std::vector<quint32> counts;
};

Box makeBox(const Histogram &histogram, const std::vector<quint32> &order, size_t first,
            size_t last)
{
    double sum[3] = {}, squares[3] = {}, weight = 0;
    for (size_t i = first; i < last; ++i) {
        const QRgb colour = histogram.colours[order[i]];
        const double w = histogram.counts[order[i]];
        weight += w;
        for (int axis = 0; axis < 3; ++axis) {
            const double c = channel(colour, axis);
            sum[axis] += w * c;
            squares[axis] += w * c * c;
        }
    }
    Box box{first, last, 0, 0};
    double widest = -1;
    for (int axis = 0; axis < 3; ++axis) {
        const double spread = squares[axis] - sum[axis] * sum[axis] / weight;
        box.error += spread;
        if (spread > widest) {
            widest = spread;
            box.axis = axis;
        }
    }
    if (last - first < 2)
        box.error = 0; // one colour: nothing to split
    return box;
}

std::vector<QRgb> medianCut(const Histogram &histogram)
{
    std::vector<quint32> order(histogram.colours.size());
    std::iota(order.begin(), order.end(), 0);
    std::vector<Box> boxes{makeBox(histogram, order, 0, order.size())};
    while (boxes.size() < paletteSize) {
        const auto worst =
            std::max_element(boxes.begin(), boxes.end(),
                             [](const Box &a, const Box &b) { return a.error < b.error; });
        if (worst->error <= 0)
            break;
        const Box box = *worst;
        std::sort(order.begin() + qsizetype(box.first), order.begin() + qsizetype(box.last),
                  [&histogram, axis = box.axis](quint32 a, quint32 b) {
                      return channel(histogram.colours[a], axis) <
                          channel(histogram.colours[b], axis);
                  });
        // Splits at the weighted median, keeping a colour on either side.
        double total = 0;
        for (size_t i = box.first; i < box.last; ++i)
            total += histogram.counts[order[i]];
        double below = 0;
        size_t split = box.first + 1;
        for (size_t i = box.first; i + 1 < box.last; ++i) {
            below += histogram.counts[order[i]];
            split = i + 1;
            if (below * 2 >= total)
                break;
        }
        *worst = makeBox(histogram, order, box.first, split);
        boxes.push_back(makeBox(histogram, order, split, box.last));
    }
    std::vector<QRgb> palette;
    for (const Box &box : boxes) {
        double sum[3] = {}, weight = 0;
        for (size_t i = box.first; i < box.last; ++i) {
            const double w = histogram.counts[order[i]];
            weight += w;
            for (int axis = 0; axis < 3; ++axis)
                sum[axis] += w * channel(histogram.colours[order[i]], axis);
        }
        palette.push_back(qRgb(int(std::lround(sum[0] / weight)), int(std::lround(sum[1] / weight)),
                               int(std::lround(sum[2] / weight))));
    }
    return palette;
}

quint8 nearest(const std::vector<QRgb> &palette, QRgb colour)
{
    int best = std::numeric_limits<int>::max();
    quint8 index = 0;
    for (size_t i = 0; i < palette.size() && best > 0; ++i) {
        const int d = distance(palette[i], colour);
        if (d < best) {
            best = d;
            index = quint8(i);
        }
    }
    return index;
}

} // namespace

PaletteImage toPalette(const QImage &source)
{
    PaletteImage result;
    if (source.isNull())
        return result;
    const QImage image = source.format() == QImage::Format_RGB32
        ? source
        : source.convertToFormat(QImage::Format_RGB32);
    const int width = image.width();
    const int height = image.height();
    QImage indexed(image.size(), QImage::Format_Indexed8);

    // Its own colours while there are at most 256 of them: a street map of
    // flat colours usually stops here.
    ColourTable table(1024);
    bool exact = true;
    for (int y = 0; y < height && exact; ++y) {
        const auto *pixels = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        uchar *out = indexed.scanLine(y);
        QRgb last = 0;
        quint32 lastIndex = 0;
        for (int x = 0; x < width; ++x) {
            const QRgb colour = pixels[x] | 0xff000000;
            if (colour != last || x == 0) {
                last = colour;
                lastIndex = table.insert(colour);
                if (lastIndex >= paletteSize) {
                    exact = false;
                    break;
                }
            }
            out[x] = uchar(lastIndex);
        }
    }
    if (exact) {
        indexed.setColorTable(QList<QRgb>(table.colours.begin(), table.colours.end()));
        result.image = indexed;
        result.exact = true;
        result.psnr = std::numeric_limits<double>::infinity();
        return result;
    }

    // Every colour with the number of its pixels.
    ColourTable all(4096);
    Histogram histogram;
    std::vector<quint32> numbers(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y) {
        const auto *pixels = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        quint32 *out = numbers.data() + size_t(y) * size_t(width);
        QRgb last = 0;
        quint32 lastNumber = 0;
        for (int x = 0; x < width; ++x) {
            const QRgb colour = pixels[x] | 0xff000000;
            if (colour != last || x == 0) {
                last = colour;
                lastNumber = all.insert(colour);
                if (lastNumber >= histogram.counts.size()) {
                    if (all.size() > size_t(maxQuantisedColours))
                        return result;
                    histogram.counts.push_back(0);
                }
            }
            ++histogram.counts[lastNumber];
            out[x] = lastNumber;
        }
    }
    histogram.colours = all.colours;

    std::vector<QRgb> palette = medianCut(histogram);
    std::vector<quint8> choice(histogram.colours.size());
    for (int round = 0; round <= refinementRounds; ++round) {
        for (size_t i = 0; i < histogram.colours.size(); ++i)
            choice[i] = nearest(palette, histogram.colours[i]);
        if (round == refinementRounds)
            break;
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

    double squaredError = 0;
    for (size_t i = 0; i < histogram.colours.size(); ++i)
        squaredError +=
            double(histogram.counts[i]) * distance(palette[choice[i]], histogram.colours[i]);
    for (int y = 0; y < height; ++y) {
        const quint32 *in = numbers.data() + size_t(y) * size_t(width);
        uchar *out = indexed.scanLine(y);
        for (int x = 0; x < width; ++x)
            out[x] = choice[in[x]];
    }
    indexed.setColorTable(QList<QRgb>(palette.begin(), palette.end()));
    const double meanSquared = squaredError / (3.0 * width * height);
    result.image = indexed;
    result.psnr = meanSquared > 0 ? 10 * std::log10(255.0 * 255.0 / meanSquared)
                                  : std::numeric_limits<double>::infinity();
    return result;
}
