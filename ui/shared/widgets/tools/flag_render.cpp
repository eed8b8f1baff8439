// Renders every two-letter flag SVG of a folder into a round PNG of the given size:
// scaled to cover the square, then cut to a circle with an antialiased brush (a clip
// path would leave a jagged edge). Run at build time.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QSvgRenderer>
#include <cstdio>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: kit_flag_render SVG_DIR OUT_DIR SIZE\n");
    return 2;
  }
  const QDir in(QString::fromLocal8Bit(argv[1]));
  const QString out = QString::fromLocal8Bit(argv[2]);
  const int size = QString::fromLatin1(argv[3]).toInt();
  QDir().mkpath(out);
  const QRegularExpression two_letters(QStringLiteral("^[a-z]{2}\\.svg$"));
  int written = 0;
  for (const QString& name : in.entryList({QStringLiteral("*.svg")}, QDir::Files, QDir::Name)) {
    // zz.svg is the set's blank placeholder, not a country: the widget's own fallback covers it.
    if (!two_letters.match(name).hasMatch() || name == QLatin1String("zz.svg")) continue;
    QSvgRenderer svg(in.filePath(name));
    if (!svg.isValid()) {
      std::fprintf(stderr, "kit_flag_render: cannot read %s\n", qPrintable(name));
      return 1;
    }
    const QSizeF natural = svg.defaultSize().isEmpty() ? QSizeF(size, size) : QSizeF(svg.defaultSize());
    const double scale = std::max(size / natural.width(), size / natural.height());
    const QSizeF drawn = natural * scale;
    QImage square(size, size, QImage::Format_ARGB32_Premultiplied);
    square.fill(Qt::transparent);
    {
      QPainter p(&square);
      p.setRenderHint(QPainter::Antialiasing);
      svg.render(&p, QRectF((size - drawn.width()) / 2, (size - drawn.height()) / 2, drawn.width(), drawn.height()));
    }
    QImage round(size, size, QImage::Format_ARGB32_Premultiplied);
    round.fill(Qt::transparent);
    {
      QPainter p(&round);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(QBrush(square));
      p.drawEllipse(QRectF(0, 0, size, size));
    }
    const QString target = out + QLatin1Char('/') + name.left(2) + QStringLiteral(".png");
    if (!round.save(target, "PNG")) {
      std::fprintf(stderr, "kit_flag_render: cannot write %s\n", qPrintable(target));
      return 1;
    }
    ++written;
  }
  std::printf("kit_flag_render: %d flags\n", written);
  return written > 0 ? 0 : 1;
}
