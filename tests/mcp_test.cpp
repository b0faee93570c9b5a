// The MCP naming, conversions, import and launch rules.
