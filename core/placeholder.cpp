// Placeholder until the core services land.
namespace ovra_extra { int placeholder() { return 0; } }
