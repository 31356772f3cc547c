#include "Platform/ScreenRect.h"

#include <algorithm>

namespace orbilane {

bool coveredBy(const ScreenRect& area, const std::vector<ScreenRect>& parts) {
    if (area.width < 1 || area.height < 1) return true;
    // The parts' edges cut the area into cells that each lie wholly inside or outside every
    // part: the area is covered when each cell's corner pixel is.
    std::vector<int> xs{area.x, area.x + area.width};
    std::vector<int> ys{area.y, area.y + area.height};
    for (const auto& part : parts) {
        for (int edge : {part.x, part.x + part.width}) {
            if (edge > area.x && edge < area.x + area.width) xs.push_back(edge);
        }
        for (int edge : {part.y, part.y + part.height}) {
            if (edge > area.y && edge < area.y + area.height) ys.push_back(edge);
        }
    }
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
        for (std::size_t j = 0; j + 1 < ys.size(); ++j) {
            const bool inside = std::any_of(parts.begin(), parts.end(),
                                            [&](const ScreenRect& part) { return part.contains(xs[i], ys[j]); });
            if (!inside) return false;
        }
    }
    return true;
}

}  // namespace orbilane
