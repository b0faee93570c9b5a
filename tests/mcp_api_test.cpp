// Placeholder replaced by the MCP API tests.
