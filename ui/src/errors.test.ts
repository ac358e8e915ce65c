import { afterEach, describe, expect, it, vi } from 'vitest';
import { errorLineText, isRetryable, translateError } from './errors';

afterEach(() => vi.restoreAllMocks());

describe('command errors', () => {
  it.each([
    ['invalid_api_key', 'API key is invalid or has been reset. Paste it again.', false],
    ['unrecognized_key', "This key isn't a Claude or Codex key from Velnor. Copy the key from your Velnor dashboard.", false],
    ['no_codex_key', 'No Codex key yet. Buy a Codex plan, then paste its key.', false],
    ['no_claude_key', 'No Claude key yet. Buy a Claude plan, then paste its key.', false],
    ['claude_not_installed', 'Not installed — install the CLI to enable this toggle', false],
    ['rate_limited', 'Too many requests. Slow down and try again in a moment.', true],
    ['server_error:503', 'Service temporarily unavailable. Please try again shortly.', true],
    ['timeout', 'The server took too long to respond. Try again shortly.', true],
    ['network_unreachable: connect refused', "Can't reach the server. Check your network or VPN.", true],
    ['bad_response:decode: missing field `name`', 'The server returned an unexpected response. Try again shortly.', true],
  ])('%s reads as its text', (error, text, retry) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(translateError('en', error)).toBe(text);
    expect(isRetryable(error)).toBe(retry);
    expect(warn).not.toHaveBeenCalled();
  });

  it.each(['http_status:403', 'endpoint_missing', '', 'io error on /x/state.json: Permission denied', 'Timeout'])(
    '%j reads "connection test failed", with a warning, and is not retryable',
    (error) => {
      const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
      expect(translateError('en', error)).toBe('connection test failed');
      expect(translateError('zh', error)).toBe('连接测试失败');
      expect(warn).toHaveBeenCalledWith('translateError: unrecognised error code:', error);
      expect(isRetryable(error)).toBe(false);
    },
  );

  it.each([
    ['io error on /data/state.json: No space left on device', 'io error on /data/state.json: No space left on device'],
    ['Command plugin:window|hide not allowed by ACL', 'Command plugin:window|hide not allowed by ACL'],
    ['no_codex_key', '还没有 Codex 的 key。购买 Codex 套餐后，把 key 粘贴进来。'],
  ])('the error line shows %j as %j', (error, text) => {
    expect(errorLineText(error.startsWith('no_') ? 'zh' : 'en', error)).toBe(text);
  });
});
