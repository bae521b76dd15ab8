// A stdio MCP server with one tool, `echo`, that answers its `text` argument back: the smallest
// MCP peer an agent session can be given through `mcpServers`.
//
//   node mcp-echo-server.mjs
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { z } from 'zod';

const server = new McpServer({ name: 'corvane-echo', version: '1.0.0' });
server.tool('echo', 'Answers the given text back.', { text: z.string() }, async ({ text }) => ({
  content: [{ type: 'text', text: `echo: ${text}` }],
}));
await server.connect(new StdioServerTransport());
