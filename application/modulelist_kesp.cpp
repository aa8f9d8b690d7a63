// The module set of the application variant "net.zelvo.application.kesp": every module it loads, by module name
// (the file name without its folder and its last suffix; some carry ".module", some do not).
#include "general_modules.h"

namespace zelvo
{

namespace
{

// Names the modules of one application variant in a constant table and hands that table out
// through a single accessor. The literals and the array have static storage, so their addresses
// hold for the whole run. There is no closing null entry, so a reader needs the count as well as
// the pointer. The table is not sorted as a whole ("tollivant" stands before "asset.module"),
// which rules out a binary search.
constexpr const Char* const KESP_MODULE_NAMES[] = {
    "core.module",           "crypt.module",        "misc.module",          "system.module",
    "zelvo.module",          "application.module",  "privatelegacy.module", "tollivant",
    "asset.module",          "assetbrowser.module", "attributes.module",    "audio.module",
    "bitmaps.module",        "brushes.module",      "camera.module",        "character.module",
    "clothing.module",       "colorchooser.module", "commandline.module",   "constraints.module",
    "deformers.module",      "dynamics.module",     "effects.module",       "exchange.module",
    "fbxexport.module",      "fields.module",       "fonts.module",         "generators.module",
    "geometry.module",       "gltf.module",         "graphview.module",     "hair.module",
    "help.module",           "imageio.module",      "kelvaris.module",      "layout.module",
    "lights.module",         "materials.module",    "mesh.module",          "modeling.module",
    "motion.module",         "network.module",      "nodes.module",         "objects.module",
    "particles.module",      "picture.module",      "pipeline.module",      "preferences.module",
    "python.module",         "render.module",       "sculpt.module",        "shaders.module",
    "simulation.module",     "sketch.module",       "sound.module",         "splines.module",
    "tags.module",           "teamrender.module",   "textures.module",      "timeline.module",
    "tools.module",          "ui.module",           "uv.module",            "viewport.module",
    "volumes.module",        "xpresso.module",      "kelvarisrenderer",     "kelvarisconfig",
    "substance",             "alembic",             "usd",                  "openvdb",
    "ocio",                  "denoiser",            "licensing",            "updater",
};
// Adding or removing a name stops the build until the number here is changed too. A lost comma is
// also caught: the two neighbouring literals would join into one entry, leaving 75. A misspelled
// or repeated name still passes.
static_assert(sizeof(KESP_MODULE_NAMES) / sizeof(KESP_MODULE_NAMES[0]) == 76, "the variant's module set has 76 names");

} // namespace

Block<const Char* const> GetKespModuleNames()
{
    // The count comes from the array's own size, with 8-byte pointers 608 / 8 = 76, so it follows
    // the table without a second constant.
    return Block<const Char* const>(KESP_MODULE_NAMES, Int(sizeof(KESP_MODULE_NAMES) / sizeof(KESP_MODULE_NAMES[0])));
}

} // namespace zelvo
