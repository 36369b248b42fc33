#pragma once

// A program's settings schema as a client of the widget layer declares it, for the layer's
// own tests.

#include "fluent/config.h"

#include <memory>

namespace testsupport {

enum class Scroll { None, Constant, Linear, Quadratic, Cosine };

class TestConfig : public fluent::ConfigStore {
public:
    fluent::ConfigItem switch_animation{
        this, "Personalize", "SwitchAnimation", true, std::make_unique<fluent::BoolValidator>(),
        true};
    fluent::OptionsConfigItem smooth_mode{this,
                                          "Personalize",
                                          "SmoothMode",
                                          Scroll::Constant,
                                          {{Scroll::None, "None"},
                                           {Scroll::Constant, "Constant"},
                                           {Scroll::Linear, "Linear"},
                                           {Scroll::Quadratic, "Quadratic"},
                                           {Scroll::Cosine, "Cosine"}},
                                          true};
    // An item without the restart flag, with a range.
    fluent::ConfigItem page_size{this, "Personalize", "PageSize", 5,
                                 std::make_unique<fluent::RangeValidator>(1, 10)};
};

} // namespace testsupport
