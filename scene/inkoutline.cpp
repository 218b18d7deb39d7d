#include "inkoutline.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace {

// How far a round end or disc may fall inside the true circle, in canvas units: below what
// antialiasing shows.
constexpr double kArcTolerance = 0.125;

// Segments of a whole circle of radius r, so that no chord falls further inside than the
// tolerance; even, so that a half circle has a whole number of them.
int CircleSteps(double r)
{
    if (!(r > kArcTolerance * 2))
        return 8;
    const double steps = std::numbers::pi / std::acos(1.0 - kArcTolerance / r);
    const int n = int(std::clamp(std::ceil(steps), 8.0, 64.0));
    return n + n % 2;
}

TPointF ToPoint(double x, double y)
{
    return {float(x), float(y)};
}

// Points on the circle at (x, y) of radius r from angle start, turning by -step each, the first
// at start - step and count in all: the way every contour here winds.
void AppendArc(double x, double y, double r, double start, double step, int count,
               std::vector<TPointF>& points)
{
    for (int i = 1; i <= count; ++i) {
        const double angle = start - step * i;
        points.push_back(ToPoint(x + r * std::cos(angle), y + r * std::sin(angle)));
    }
}

void AppendDisc(const TInkOutline::TSample& s, TContours& shape)
{
    const int n = CircleSteps(s.Radius);
    AppendArc(s.X, s.Y, s.Radius, 0.0, 2 * std::numbers::pi / n, n, shape.Points);
    shape.Close();
}

bool Finite(const TInkOutline::TSample& s)
{
    return std::isfinite(s.X) && std::isfinite(s.Y) && std::isfinite(s.Radius) &&
           std::isfinite(s.DX) && std::isfinite(s.DY);
}

} // namespace

double TInkOutline::WidthAt(double penWidth, float pressure)
{
    const double p = std::isfinite(pressure) ? std::clamp(double(pressure), 0.0, 1.0) : 1.0;
    return penWidth * (0.2 + 0.8 * p);
}

double TInkOutline::RadiusOf(double width)
{
    return std::max(width / 2, 0.5);
}

std::uint32_t TInkOutline::PartCountOf(const TSceneAction& piece)
{
    const auto count =
        std::min<std::uint32_t>(piece.PointCount, static_cast<std::uint32_t>(piece.Points.size()));
    const bool begins = (piece.Data & ifBegins) != 0;
    const bool ends = (piece.Data & ifEnds) != 0;
    if (count < 2)
        return count == 1 && begins ? 1 : 0;
    return (count - 2) + (begins ? 1 : 0) + (ends ? 1 : 0);
}

TInkOutline::TInkOutline(const TSceneAction& piece, const TSceneScale& scale, float penWidth)
    : fPiece(piece), fScale(scale), fPenWidth(penWidth),
      fPointCount(std::min<std::uint32_t>(piece.PointCount,
                                          static_cast<std::uint32_t>(piece.Points.size()))),
      fHead((piece.Data & ifBegins) != 0 && fPointCount >= 2), fPartCount(PartCountOf(piece))
{}

double TInkOutline::PointWidth(std::uint32_t i) const
{
    return WidthAt(fPenWidth, fPiece.PressureAt(i));
}

TInkOutline::TPart TInkOutline::PartAt(std::uint32_t part) const
{
    const auto point = [&](std::uint32_t i) { return fScale.ToCanvas(fPiece.Points[i]); };
    if (fPointCount == 1) {
        const TPointF q = point(0);
        const double w = PointWidth(0);
        return {q.X, q.Y, q.X, q.Y, q.X, q.Y, w, w, w};
    }
    // A straight part is the Bezier whose control is its midpoint, so its width is linear too.
    const auto straight = [](double ax, double ay, double wa, double bx, double by, double wb) {
        return TPart{ax, ay, (ax + bx) / 2, (ay + by) / 2, bx, by, wa, (wa + wb) / 2, wb};
    };
    const auto middle = [&](std::uint32_t i, std::uint32_t j) {
        const TPointF a = point(i);
        const TPointF b = point(j);
        return std::pair((double(a.X) + b.X) / 2, (double(a.Y) + b.Y) / 2);
    };
    if (fHead && part == 0) {
        const TPointF q0 = point(0);
        const auto [mx, my] = middle(0, 1);
        return straight(q0.X, q0.Y, PointWidth(0), mx, my, (PointWidth(0) + PointWidth(1)) / 2);
    }
    // Curved part i runs from M_i to M_(i+1) about Q_i.
    const std::uint32_t i = part + (fHead ? 0 : 1);
    if (i <= fPointCount - 2) {
        const auto [ax, ay] = middle(i - 1, i);
        const TPointF c = point(i);
        const auto [bx, by] = middle(i, i + 1);
        const double w = PointWidth(i);
        return {
            ax, ay, c.X, c.Y, bx, by, (PointWidth(i - 1) + w) / 2, w, (w + PointWidth(i + 1)) / 2};
    }
    const std::uint32_t last = fPointCount - 1;
    const auto [mx, my] = middle(last - 1, last);
    const TPointF q = point(last);
    return straight(mx, my, (PointWidth(last - 1) + PointWidth(last)) / 2, q.X, q.Y,
                    PointWidth(last));
}

std::vector<TInkOutline::TSample> TInkOutline::PartSamples(std::uint32_t part) const
{
    const TPart p = PartAt(part);
    const double length =
        std::hypot(p.CX - p.AX, p.CY - p.AY) + std::hypot(p.BX - p.CX, p.BY - p.CY);
    const int steps = std::isfinite(length)
                          ? int(std::clamp(std::ceil(length / StepLength), 1.0, double(MaxSteps)))
                          : 1;
    std::vector<TSample> samples(steps + 1);
    for (int j = 0; j <= steps; ++j) {
        const double t = double(j) / steps;
        const double a = (1 - t) * (1 - t);
        const double c = 2 * t * (1 - t);
        const double b = t * t;
        TSample& s = samples[j];
        s.X = a * p.AX + c * p.CX + b * p.BX;
        s.Y = a * p.AY + c * p.CY + b * p.BY;
        s.Radius = RadiusOf(a * p.WA + c * p.WC + b * p.WB);
        s.DX = 2 * (1 - t) * (p.CX - p.AX) + 2 * t * (p.BX - p.CX);
        s.DY = 2 * (1 - t) * (p.CY - p.AY) + 2 * t * (p.BY - p.CY);
    }
    return samples;
}

void TInkOutline::AppendOutline(std::uint32_t first, std::uint32_t end, TContours& shape) const
{
    std::vector<TSample> run;
    for (std::uint32_t part = first; part < std::min(end, fPartCount); ++part) {
        const std::vector<TSample> samples = PartSamples(part);
        if (!std::all_of(samples.begin(), samples.end(), Finite)) {
            AppendRun(run, shape);
            run.clear();
            continue;
        }
        // A part starts where the one before it ended.
        run.insert(run.end(), samples.begin() + (run.empty() ? 0 : 1), samples.end());
    }
    AppendRun(run, shape);
}

void TInkOutline::AppendRun(const std::vector<TSample>& samples, TContours& shape) const
{
    if (samples.empty())
        return;
    // Samples at one place make one, as wide as the widest: a pen held still.
    std::vector<TSample> run{samples.front()};
    for (std::size_t j = 1; j < samples.size(); ++j) {
        const TSample& s = samples[j];
        TSample& last = run.back();
        if (s.X != last.X || s.Y != last.Y) {
            run.push_back(s);
            continue;
        }
        last.Radius = std::max(last.Radius, s.Radius);
        if (last.DX == 0 && last.DY == 0) {
            last.DX = s.DX;
            last.DY = s.DY;
        }
    }
    if (run.size() == 1) {
        AppendDisc(run.front(), shape);
        return;
    }

    // Unit normals: the derivative turned a quarter or, where it vanishes (the pen doubling back
    // on its track), the direction through the neighbouring samples, or to or from one of them
    // when they lie at one place.
    const std::size_t n = run.size();
    std::vector<double> nx(n);
    std::vector<double> ny(n);
    for (std::size_t j = 0; j < n; ++j) {
        const TSample& s = run[j];
        const TSample& before = run[j > 0 ? j - 1 : j];
        const TSample& after = run[std::min(j + 1, n - 1)];
        const double directions[][2] = {{s.DX, s.DY},
                                        {after.X - before.X, after.Y - before.Y},
                                        {s.X - before.X, s.Y - before.Y},
                                        {after.X - s.X, after.Y - s.Y}};
        for (const auto& [dx, dy] : directions) {
            const double length = std::hypot(dx, dy);
            if (length > 0) {
                nx[j] = -dy / length;
                ny[j] = dx / length;
                break;
            }
        }
    }

    std::vector<TPointF>& points = shape.Points;
    for (std::size_t j = 0; j < n; ++j)
        points.push_back(
            ToPoint(run[j].X + run[j].Radius * nx[j], run[j].Y + run[j].Radius * ny[j]));
    const TSample& last = run.back();
    const int lastSteps = CircleSteps(last.Radius) / 2;
    AppendArc(last.X, last.Y, last.Radius, std::atan2(ny[n - 1], nx[n - 1]),
              std::numbers::pi / lastSteps, lastSteps - 1, points);
    for (std::size_t j = n; j-- > 0;)
        points.push_back(
            ToPoint(run[j].X - run[j].Radius * nx[j], run[j].Y - run[j].Radius * ny[j]));
    const TSample& front = run.front();
    const int frontSteps = CircleSteps(front.Radius) / 2;
    AppendArc(front.X, front.Y, front.Radius, std::atan2(-ny[0], -nx[0]),
              std::numbers::pi / frontSteps, frontSteps - 1, points);
    shape.Close();

    // Where the offset sides fold over themselves, the swept disc reaches past them.
    for (std::size_t j = 1; j < n; ++j) {
        const TSample& a = run[j - 1];
        const TSample& b = run[j];
        const double step = std::hypot(b.X - a.X, b.Y - a.Y);
        if (std::abs(b.Radius - a.Radius) >= step)
            AppendDisc(b.Radius > a.Radius ? b : a, shape);
        if (j + 1 == n)
            break;
        const TSample& c = run[j + 1];
        const double inX = b.X - a.X;
        const double inY = b.Y - a.Y;
        const double outX = c.X - b.X;
        const double outY = c.Y - b.Y;
        const double turn = std::abs(std::atan2(inX * outY - inY * outX, inX * outX + inY * outY));
        const double span = (step + std::hypot(outX, outY)) / 2;
        if (turn * b.Radius > span)
            AppendDisc(b, shape);
    }
}
