// Draws the program's logo, a 500 × 500 RGBA PNG, into the file named on the command line.
// The picture is kept in src/ui/qt/logo.png and embedded through resources.qrc; run this only
// to change it:
//   cmake -S . -B build-tools -DVELT_BUILD_TOOLS=ON && cmake --build build-tools --target make_logo
//   QT_QPA_PLATFORM=offscreen build-tools/make_logo src/ui/qt/logo.png
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cstdio>

namespace {

constexpr int kSize = 500;

void draw(QPainter& p) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);

  // Badge: a rounded square with a deep blue gradient.
  QLinearGradient badge(0, 0, kSize, kSize);
  badge.setColorAt(0, QColor(0x1f, 0x4e, 0x8c));
  badge.setColorAt(1, QColor(0x0b, 0x22, 0x45));
  p.setPen(Qt::NoPen);
  p.setBrush(badge);
  p.drawRoundedRect(QRectF(10, 10, kSize - 20, kSize - 20), 70, 70);

  // Soft highlight in the upper left.
  QRadialGradient glow(QPointF(150, 120), 260);
  glow.setColorAt(0, QColor(255, 255, 255, 60));
  glow.setColorAt(1, QColor(255, 255, 255, 0));
  p.setBrush(glow);
  p.drawRoundedRect(QRectF(10, 10, kSize - 20, kSize - 20), 70, 70);

  // A lock handle: a plate with a lever and a keyhole.
  const QColor metal(0xe8, 0xee, 0xf5);
  p.setBrush(metal);
  p.drawRoundedRect(QRectF(175, 70, 110, 250), 40, 40);
  p.drawRoundedRect(QRectF(230, 100, 170, 48), 24, 24);
  p.setBrush(QColor(0x0b, 0x22, 0x45));
  p.drawEllipse(QPointF(230, 230), 20, 20);
  QPainterPath slot;
  slot.moveTo(222, 236);
  slot.lineTo(238, 236);
  slot.lineTo(244, 285);
  slot.lineTo(216, 285);
  slot.closeSubpath();
  p.drawPath(slot);

  // Card waves beside the plate.
  QPen wave(QColor(0x6f, 0xc3, 0xff), 12, Qt::SolidLine, Qt::RoundCap);
  p.setPen(wave);
  p.setBrush(Qt::NoBrush);
  for (int i = 0; i < 3; ++i) {
    const double r = 28 + 30 * i;
    p.drawArc(QRectF(150 - r, 195 - r, 2 * r, 2 * r), 140 * 16, 80 * 16);
  }

  // The name.
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(110);
  font.setBold(true);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 8);
  p.setFont(font);
  p.setPen(metal);
  p.drawText(QRectF(0, 330, kSize, 130), Qt::AlignCenter, QStringLiteral("VELT"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_logo OUTPUT.png\n");
    return 2;
  }
  QGuiApplication app(argc, argv);
  QImage image(kSize, kSize, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    draw(painter);
  }
  if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "make_logo: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
