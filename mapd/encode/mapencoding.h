#pragma once

#include "query/query.h"

#include <QByteArray>
#include <QImage>

// The image in the query's format.
QByteArray encodeMap(const QImage &image, ImageFormat format);
// The Content-Type of an answer in that format.
QByteArray contentTypeFor(ImageFormat format);
