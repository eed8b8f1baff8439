// Draws the program's icon at each size from the kit's logo painter.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include "ui/shared/widgets/small.h"

// Takes an output folder, then sizes in pixels. Exits with 2 on missing or non-positive sizes
// (text that is no number reads as 0) and 1 when saving fails; icons written before that stay.
int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc < 3) return 2;
  const QString out = QString::fromLocal8Bit(argv[1]);
  for (int i = 2; i < argc; ++i) {
    const int size = QString::fromLocal8Bit(argv[i]).toInt();
    if (size <= 0) return 2;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      // The inner block ends the painter before the image is saved.
      QPainter p(&image);
      p.setRenderHint(QPainter::Antialiasing);
      orv::ui::kit::paintAppLogo(p, QRectF(0, 0, size, size));
    }
    const QString dir = QStringLiteral("%1/%2").arg(out).arg(size);
    QDir().mkpath(dir);
    if (!image.save(dir + QStringLiteral("/orvane-vpn.png"))) return 1;
  }
  return 0;
}
