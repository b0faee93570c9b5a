// The MCP connection and pool against the scripted server.
