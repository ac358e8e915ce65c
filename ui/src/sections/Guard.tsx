// Keeps a section's render error from blanking the popover: the section drops out and the
// error line says what happened.
import type { ComponentChildren } from 'preact';
import { useErrorBoundary } from 'preact/hooks';
import type { View } from '../view';

export function Guard({ v, children }: { v: View; children: ComponentChildren }) {
  const [error] = useErrorBoundary((e: unknown) => v.core.fail(e));
  return error ? null : <>{children}</>;
}
