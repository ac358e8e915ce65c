import { render } from 'preact';
import { useErrorBoundary } from 'preact/hooks';
import { App } from './App';
import { failureText, windowLabel } from './bridge';
import { currentLanguage } from './lang';
import { loadPlanFlips } from './planFlips';
import { loadTheme } from './theme';
import './style.css';

// Before the view exists: the language and whether this window is the popover (an unreadable label counts as yes).
const lang = currentLanguage();
const label = windowLabel();
const popoverMode = label === null || label === 'main-macos';

// Should the root view itself fail to draw, the failure is still shown, never a blank popover.
function Root() {
  const [error] = useErrorBoundary();
  if (error) {
    return (
      <main class="container">
        <section class="error row spread" role="alert">
          <span class="error-text">{failureText(error)}</span>
        </section>
      </main>
    );
  }
  return <App start={{ lang, theme: loadTheme(), flippedPlans: loadPlanFlips() }} popoverMode={popoverMode} />;
}

render(<Root />, document.getElementById('root')!);
