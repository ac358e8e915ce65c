// Loopback HTTP servers for the browser tests: the built page under the shell's policy, and
// stand-ins for the maker's hosts (client configuration, gateway, sign-in portal).
import { readFile } from 'node:fs/promises';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize, resolve } from 'node:path';

export const CSP =
  "default-src 'self'; img-src 'self' blob: data:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

export interface Reply {
  status?: number;
  json?: unknown;
  body?: string;
  headers?: Record<string, string>;
}
export type Route = (req: IncomingMessage, body: string) => Reply | Promise<Reply> | 'hang';

export interface Request {
  method: string;
  path: string;
  headers: IncomingMessage['headers'];
  body: string;
}

export interface Loopback {
  url: string;
  requests: Request[];
  route(path: string, handler: Route): void;
  close(): Promise<void>;
}

async function listen(server: Server): Promise<string> {
  await new Promise<void>((ok, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => ok());
  });
  return `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
}

function stop(server: Server): Promise<void> {
  server.closeAllConnections();
  return new Promise((ok) => server.close(() => ok()));
}

function send(res: ServerResponse, reply: Reply): void {
  const headers = { ...reply.headers };
  let body = reply.body ?? '';
  if (reply.json !== undefined) {
    body = JSON.stringify(reply.json);
    headers['content-type'] ??= 'application/json';
  }
  res.writeHead(reply.status ?? 200, headers);
  res.end(body);
}

// A server answering by path (without the query); unknown paths get 404. A route that
// answers 'hang' never answers (the connection is dropped when the server closes).
export async function loopbackServer(routes: Record<string, Route> = {}): Promise<Loopback> {
  const table = new Map(Object.entries(routes));
  const requests: Request[] = [];
  const server = createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk: string) => (body += chunk));
    req.on('end', async () => {
      const path = (req.url ?? '/').split('?')[0];
      requests.push({ method: req.method ?? 'GET', path, headers: req.headers, body });
      const handler = table.get(path);
      if (!handler) return send(res, { status: 404 });
      try {
        const reply = await handler(req, body);
        if (reply !== 'hang') send(res, reply);
      } catch (e) {
        send(res, { status: 500, body: String(e) });
      }
    });
  });
  const url = await listen(server);
  return { url, requests, route: (path, handler) => table.set(path, handler), close: () => stop(server) };
}

const types: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
};

// ui/dist as the shell serves it: every answer carries the shell's content security policy.
export async function pageServer(dist: string): Promise<{ url: string; close(): Promise<void> }> {
  const root = resolve(dist);
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent((req.url ?? '/').split('?')[0]);
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    const headers: Record<string, string> = { 'content-security-policy': CSP, 'cache-control': 'no-store' };
    if (!file.startsWith(root + '/')) {
      res.writeHead(404, headers).end();
      return;
    }
    try {
      const bytes = await readFile(file);
      res.writeHead(200, { ...headers, 'content-type': types[extname(file)] ?? 'application/octet-stream' });
      res.end(bytes);
    } catch {
      res.writeHead(404, headers).end();
    }
  });
  const url = await listen(server);
  return { url, close: () => stop(server) };
}

// A gateway usage document: `data` fields over a plain token with no plans.
export function usageReply(data: Record<string, unknown> = {}): Reply {
  return {
    json: {
      code: true,
      message: '',
      data: {
        name: 'velnor-test-token',
        total_granted: 1_000_000,
        total_used: 250_000,
        total_available: 750_000,
        unlimited_quota: false,
        expires_at: 0,
        ...data,
      },
    },
  };
}

// The gateway: usage and the model list answer for any key unless a test routes them otherwise.
export function gatewayServer(): Promise<Loopback> {
  return loopbackServer({
    '/api/usage/token/': () => usageReply(),
    '/v1/models': () => ({ json: { object: 'list', data: [{ id: 'gpt-5' }, { id: 'claude-sonnet-4' }] } }),
  });
}

// The maker's client-configuration host, naming `gatewayUrl` as the gateway.
export function configServer(gatewayUrl: string, notice?: string): Promise<Loopback> {
  return loopbackServer({
    '/clients/velnor.json': () => ({
      json: { schema_version: 1, base_url: gatewayUrl, ...(notice ? { notice } : {}) },
      headers: { etag: '"test-1"' },
    }),
  });
}
