#!/usr/bin/python3
"""QGIS's own vector-tile renderer on the same file and view as bench_mapd --vector.

    QT_QPA_PLATFORM=offscreen tests/bench_qgis_vector.py CITY.mbtiles [RUNS]

A QgsVectorTileLayer of the MBTiles file in its plain default style,
QgsMapSettings in EPSG:3857 with the extent and size of each map (centre
50.0 N, 10.0 E; 640x640 at zoom 15, 1920x1080 at zoom 14), drawn by
QgsMapRendererParallelJob; the median of RUNS after one warm-up. Figures
only: nothing passes or fails.
"""
import math
import statistics
import sys
import time

from qgis.core import (QgsApplication, QgsCoordinateReferenceSystem, QgsMapRendererParallelJob,
                       QgsMapSettings, QgsRectangle, QgsVectorTileLayer)
from qgis.PyQt.QtCore import QSize

path = sys.argv[1]
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
application = QgsApplication([], False)
application.initQgis()
layer = QgsVectorTileLayer(f"type=mbtiles&url={path}", "city")
if not layer.isValid():
    sys.exit(f"bench_qgis_vector: QGIS cannot read {path}")

radius = 6378137.0
x = math.radians(10.0) * radius
y = math.log(math.tan(math.pi / 4 + math.radians(50.0) / 2)) * radius
for width, height, zoom in ((640, 640, 15), (1920, 1080, 14)):
    metres = 2 * math.pi * radius / (256 * 2 ** zoom)
    settings = QgsMapSettings()
    settings.setDestinationCrs(QgsCoordinateReferenceSystem("EPSG:3857"))
    settings.setLayers([layer])
    settings.setOutputSize(QSize(width, height))
    settings.setExtent(QgsRectangle(x - width / 2 * metres, y - height / 2 * metres,
                                    x + width / 2 * metres, y + height / 2 * metres))
    times = []
    for run in range(runs + 1):
        job = QgsMapRendererParallelJob(settings)
        start = time.perf_counter()
        job.start()
        job.waitForFinished()
        if run > 0:
            times.append((time.perf_counter() - start) * 1000)
        image = job.renderedImage()
    image.save(f"build/bench-maps/qgis-{width}x{height}.png")
    print(f"qgis   {width}x{height} z{zoom:<2}      median {statistics.median(times):8.2f} ms  "
          f"max {max(times):8.2f} ms  (QGIS {QgsApplication.version() if hasattr(QgsApplication, 'version') else '3.22'})")
application.exitQgis()
