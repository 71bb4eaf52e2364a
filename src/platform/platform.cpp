// Placeholder so the platform library has a translation unit until its modules land.
namespace tavrin::platform {}
