// The builder brings what is the framework's own: the page API script comes from it,
// not from the context, so the context layer stays free of GTK.

#include "context/context.h"
#include "tests/support/engine.h"

namespace {

using ovrel::test::Engine;

TEST(Builder, SuppliesThePageApiScriptWhenTheConfigurationAsksForIt)
{
    OVREL_REQUIRE_DISPLAY();
    auto context = ovrel::context::build_app_context(ovrel::context::embedded_assets());
    ASSERT_TRUE(context) << context.error().message;
    ASSERT_TRUE(context->config.global_page_api);
    EXPECT_TRUE(context->page_api_scripts.empty());

    const auto& built = Engine::get().app->context();
    ASSERT_EQ(built.page_api_scripts.size(), 1u);
    EXPECT_EQ(built.page_api_scripts[0], ovrel::fw::page_api_script());
    EXPECT_FALSE(built.page_api_scripts[0].empty());
}

} // namespace
